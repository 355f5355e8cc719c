#include "core/outside_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(OutsideJson, NestingUpToTheLimitParsesDeeperIsAParseError) {
  EXPECT_NO_THROW(parse_outside_json(nested(kMaxOutsideJsonDepth)));
  EXPECT_THROW(parse_outside_json(nested(kMaxOutsideJsonDepth + 1)), nlohmann::json::parse_error);
  EXPECT_THROW(parse_outside_json(R"({"a":)" + nested(200000) + "}"), nlohmann::json::parse_error);
  EXPECT_THROW(parse_outside_json("{\"a\":"), nlohmann::json::parse_error);  // ordinary errors still come

  EXPECT_TRUE(accept_outside_json(R"({"code":"0","data":[{"id":"1"}]})"));
  EXPECT_FALSE(accept_outside_json(nested(100000)));
  EXPECT_FALSE(accept_outside_json("not json"));
  EXPECT_THROW(parse_outside_json(R"({"code":1e400})"), nlohmann::json::out_of_range);
  EXPECT_FALSE(accept_outside_json(R"({"code":1e400})"));
}

TEST(OutsideJson, CallerMayDiscardValuesWhileParsing) {
  const auto j = parse_outside_json(R"({"keep":1,"drop":[1,2,3]})",
                                    [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                                      return !(depth == 1 && event == nlohmann::json::parse_event_t::key &&
                                               parsed == "drop");
                                    });
  EXPECT_EQ(j.dump(), R"({"keep":1})");
}

// A string that is not UTF-8 no longer costs the whole document: it is read
// as the device-text conversion reads it, and nothing else changes.
TEST(OutsideJson, StringsThatAreNotUtf8AreRepairedNotRefused) {
  const struct {
    const char* name;
    std::string text;
    int nesting;
    std::size_t repaired;
    std::string name_read;   // member "n" after parsing ("-": the document is unchanged)
  } cases[] = {
      {"valid UTF-8 is left alone", "{\"n\":\"\xe4\xb8\xad\"}", 1, 0, "-"},
      {"GBK is read as GBK", "{\"n\":\"a\xd6\xd0z\",\"id\":\"T1\"}", 1, 1, "a\xe4\xb8\xadz"},
      {"a stray byte is written as \\xNN", "{\"n\":\"ab\xff\"}", 1, 1, "ab\\xff"},
      {"escapes and quotes around it stay", "{\"n\":\"\\\"\xff\\\\\",\"m\":\"\xfe\"}", 1, 2, "\"\\xff\\"},
      {"inside an envelope", "{\"messageBody\":\"{\\\"n\\\":\\\"x\xff\\\"}\"}", 2, 1, "x\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    EXPECT_EQ(repair_json_utf8(text, c.nesting), c.repaired);
    if (c.name_read == "-") {
      EXPECT_EQ(text, c.text);
      continue;
    }
    nlohmann::json j = parse_outside_json(text);
    if (c.nesting == 2) j = parse_outside_json(j["messageBody"].get<std::string>());
    EXPECT_EQ(j["n"].get<std::string>(), c.name_read);
  }
}

}  // namespace
