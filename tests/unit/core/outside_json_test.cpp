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
}

TEST(OutsideJson, CallerMayDiscardValuesWhileParsing) {
  const auto j = parse_outside_json(R"({"keep":1,"drop":[1,2,3]})",
                                    [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                                      return !(depth == 1 && event == nlohmann::json::parse_event_t::key &&
                                               parsed == "drop");
                                    });
  EXPECT_EQ(j.dump(), R"({"keep":1})");
}

}  // namespace
