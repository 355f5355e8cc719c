#include "core/outside_json.h"

#include <gtest/gtest.h>

#include <chrono>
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

// The library would keep the last of two equal keys without a word.
TEST(OutsideJson, AKeyNamedTwiceInOneObjectIsAParseErrorNamingIt) {
  const struct {
    const char* text;
    const char* named;   // nullptr: parses
  } cases[] = {
      {R"({"fun":"add","fun":"delete"})", "duplicate key \"fun\""},
      {R"({"a":{"x":1,"y":2,"x":3}})", "duplicate key \"x\""},
      {R"([{"id":1},{"id":2}])", nullptr},                        // one key in each of two objects
      {R"({"a":{"id":1},"b":{"id":2},"id":3})", nullptr},         // the same key at other levels
      {R"({"a":[{"k":1}],"k":{"k":[{"k":0}]}})", nullptr},
      {R"({"a":[{"k":1,"k":1}]})", "duplicate key \"k\""},
      {"{\"\\u001b\":1,\"\\u001b\":2}", "duplicate key \"\\u001b\""},   // shown escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.named == nullptr) {
      EXPECT_NO_THROW(parse_outside_json(c.text));
      EXPECT_TRUE(accept_outside_json(c.text));
      continue;
    }
    try {
      parse_outside_json(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_FALSE(accept_outside_json(c.text));
  }
}

// A refused document can still be answered: its top-level guid and address
// read without the limits that refused it.
TEST(OutsideJson, TopLevelMembersReadFromDocumentsTheParserRefuses) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(outside_json_top_string(R"({"guid":"g","Detail":)" + deep + "}", "guid"), "g");
  EXPECT_EQ(outside_json_top_member(R"({"Detail":)" + deep + R"(,"Node":3})", "Node"), nlohmann::json(3));
  EXPECT_EQ(outside_json_top_string(R"({"guid":"first","guid":"second"})", "guid"), "first");
  EXPECT_EQ(outside_json_top_string(R"({"guid":"g","x":)", "guid"), "g");          // cut short after it
  EXPECT_EQ(outside_json_top_string(R"({"a":{"guid":"inner"},"b":1})", "guid"), std::nullopt);
  EXPECT_EQ(outside_json_top_string(R"({"guid":7})", "guid"), std::nullopt);
  EXPECT_EQ(outside_json_top_string(R"(["guid","g"])", "guid"), std::nullopt);
  EXPECT_EQ(outside_json_top_string("not json", "guid"), std::nullopt);
}

// The checks must not cost more than the document: an array of objects is
// read in one pass (a builder that looked through the array at each object's
// end took hours over a million of them, and the command was never answered).
TEST(OutsideJson, AnArrayOfManyObjectsIsReadInTimeLinearInItsSize) {
  std::string text = "[";
  for (int i = 0; i < 300000; ++i) text += i ? ",{}" : "{}";
  text += "]";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parse_outside_json(text).size(), 300000u);
  EXPECT_TRUE(accept_outside_json(text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Each scalar, array and object counts: "[{}]" holds two values.
TEST(OutsideJson, ADocumentOfMoreValuesThanAllowedIsAParseError) {
  EXPECT_EQ(parse_outside_json(R"({"a":[1,{}]})", OutsideJsonValues{4}).dump(), R"({"a":[1,{}]})");
  try {
    parse_outside_json(R"({"a":[1,{},2]})", OutsideJsonValues{4});
    ADD_FAILURE() << "parsed";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4 values"), std::string::npos) << e.what();
  }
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
