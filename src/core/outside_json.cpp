#include "core/outside_json.h"

namespace {

nlohmann::json::parse_error too_deep() {
  return nlohmann::json::parse_error::create(
      101, 0, "nested deeper than " + std::to_string(kMaxOutsideJsonDepth) + " levels", nullptr);
}

}  // namespace

nlohmann::json parse_outside_json(const std::string& text, const nlohmann::json::parser_callback_t& keep) {
  using nlohmann::json;
  const json::parser_callback_t guard = [&keep](int depth, json::parse_event_t event, json& parsed) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxOutsideJsonDepth) {
      throw too_deep();
    }
    return keep ? keep(depth, event, parsed) : true;
  };
  return json::parse(text, guard);
}

bool accept_outside_json(const std::string& text) {
  try {
    parse_outside_json(text, [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return false; });
    return true;
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
}

std::string outside_json_summary(const nlohmann::json& value) {
  if (value.is_array()) return "array of " + std::to_string(value.size());
  if (value.is_object()) return "object of " + std::to_string(value.size());
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
