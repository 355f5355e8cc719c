#include "core/outside_json.h"

#include "core/device_text.h"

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
  } catch (const nlohmann::json::exception&) {  // also out_of_range: a number too large to hold
    return false;
  }
}

std::string outside_json_summary(const nlohmann::json& value) {
  if (value.is_array()) return "array of " + std::to_string(value.size());
  if (value.is_object()) return "object of " + std::to_string(value.size());
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t repair_json_utf8(std::string& text, int nesting) {
  if (is_valid_utf8(text)) return 0;
  const std::string backslash(static_cast<std::size_t>(1) << (nesting < 1 ? 1 : nesting), '\\');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t repaired = 0;
  bool in_string = false;
  bool escaped = false;
  bool string_repaired = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string && c >= 0x80) {
      std::size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      const std::string_view run(text.data() + i, end - i);
      if (is_valid_utf8(run)) {
        out.append(run);
      } else {
        // The conversion writes no ASCII but the backslash of "\xNN".
        for (char ch : device_text_to_utf8(run)) {
          if (ch == '\\') out += backslash;
          else out.push_back(ch);
        }
        string_repaired = true;
      }
      escaped = false;
      i = end;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
    if (!in_string) {
      if (c == '"') in_string = true;
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
      if (string_repaired) ++repaired;
      string_repaired = false;
    }
  }
  if (string_repaired) ++repaired;   // a string the text ends in
  if (repaired != 0) text.swap(out);
  return repaired;
}
