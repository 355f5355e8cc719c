/*
 * Checks the members of a platform command against their JSON type and numeric range. On a
 * mismatch it throws CommandFieldError, whose message joins the member name, the value as
 * shown_value prints it, and the reason. Every typed reader looks its member up through
 * required_member, so an absent member and a command that is no object fail alike. The
 * whole-number readers share whole_value's type and range test. The optional readers return
 * nullopt only when the member is absent; otherwise they go on to the required readers, so a
 * present but unusable member still throws.
 */
#include "mq/json_fields.h"

#include <algorithm>
#include <cmath>

#include "core/outside_json.h"

using nlohmann::json;

namespace {

// Printed as min..max, so kLineRange gives "1..65535".
std::string range_text(WholeRange range) { return std::to_string(range.min) + ".." + std::to_string(range.max); }

}  // namespace

// The value is repeated in a line and in the reply.
std::string shown_value(const json& value) {
  // A long text is named by its size only, so a huge member cannot fill a console line or error
  // message: a 100-byte text shows as "a text of 100 bytes".
  if (value.is_string() && value.get_ref<const std::string&>().size() > 64) {
    return "a text of " + std::to_string(value.get_ref<const std::string&>().size()) + " bytes";
  }
  return outside_json_summary(value);
}

CommandFieldError::CommandFieldError(const std::string& field, const std::string& why)
    : std::runtime_error("\"" + field + "\" " + why), field_(field) {}

std::int64_t whole_value(const json& value, const std::string& field, WholeRange range) {
  if (value.is_number_unsigned()) {
    const std::uint64_t v = value.get<std::uint64_t>();
    // v is clamped to INT64_MAX before the signed cast, so a value above INT64_MAX cannot wrap to
    // a negative number in the lower-bound test. Every range max is non-negative, so the upper
    // test is done on unsigned values.
    if (static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)) < range.min ||
        v > static_cast<std::uint64_t>(range.max))
      throw CommandFieldError(field, shown_value(value) + " is outside " + range_text(range));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    if (v < range.min || v > range.max) throw CommandFieldError(field, shown_value(value) + " is outside " + range_text(range));
    return v;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Infinity, NaN and fractions are refused before the range test: 3.0 passes and 3.5 throws as
    // not a whole number.
    if (!std::isfinite(d) || std::trunc(d) != d) throw CommandFieldError(field, shown_value(value) + " is not a whole number");
    // Compared as doubles: both ends of every range are exact in a double.
    if (d < static_cast<double>(range.min) || d > static_cast<double>(range.max)) {
      throw CommandFieldError(field, shown_value(value) + " is outside " + range_text(range));
    }
    // The cast is exact, because d is whole and lies within an int64 range here.
    return static_cast<std::int64_t>(d);
  }
  throw CommandFieldError(field, shown_value(value) + " is not a number");
}

const json& required_member(const json& cmd, const char* key) {
  if (cmd.is_object()) {
    if (const auto it = cmd.find(key); it != cmd.end()) return *it;
  }
  throw CommandFieldError(key, "is missing");
}

std::int64_t whole_field(const json& cmd, const char* key, WholeRange range) {
  return whole_value(required_member(cmd, key), key, range);
}

std::string text_field(const json& cmd, const char* key) {
  const json& v = required_member(cmd, key);
  if (!v.is_string()) throw CommandFieldError(key, shown_value(v) + " is not a text");
  return v.get<std::string>();
}

bool flag_field(const json& cmd, const char* key) {
  const json& v = required_member(cmd, key);
  if (!v.is_boolean()) throw CommandFieldError(key, shown_value(v) + " is not true or false");
  return v.get<bool>();
}

std::optional<std::int64_t> optional_whole_field(const json& cmd, const char* key, WholeRange range) {
  if (!cmd.is_object() || !cmd.contains(key)) return std::nullopt;
  return whole_field(cmd, key, range);
}

std::optional<std::string> optional_text_field(const json& cmd, const char* key) {
  if (!cmd.is_object() || !cmd.contains(key)) return std::nullopt;
  return text_field(cmd, key);
}
