// Reading the members of a platform command with their types and ranges.
// A member that cannot be used as sent (absent where it is required, of
// another JSON type, a number outside the range of the field it fills, a
// fraction where a whole number is meant) throws CommandFieldError naming
// the member, so the command is refused as a whole before anything of it
// is started, added or changed; nothing is cut or clamped into range.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

class CommandFieldError : public std::runtime_error {
 public:
  CommandFieldError(const std::string& field, const std::string& why);
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Ranges of the numeric fields the commands fill.
struct WholeRange {
  std::int64_t min;
  std::int64_t max;
};
// A process index: it also offsets the test shell's port, so it stays below
// 65536; 0 is the process that serves every terminal.
inline constexpr WholeRange kProcessNoRange{0, 65535};
// A monitoring point's line number: 16 bits, 0 names no point.
inline constexpr WholeRange kLineRange{1, 65535};
inline constexpr WholeRange kIntRange{INT32_MIN, INT32_MAX};
inline constexpr WholeRange kUint16Range{0, 65535};

// A value as a line or a reply names it: scalars as JSON text, a text of
// more than 64 bytes by its size, arrays and objects by type and size.
std::string shown_value(const nlohmann::json& value);

// `value`, named `field` in the error, as a whole number within `range`: a
// JSON integer, or a floating number without a fraction. Booleans, texts and
// everything else are no number.
std::int64_t whole_value(const nlohmann::json& value, const std::string& field, WholeRange range);

// The member `key` of the command object `cmd`; throws when it is absent
// (or `cmd` is no object).
const nlohmann::json& required_member(const nlohmann::json& cmd, const char* key);

// Required members of one type.
std::int64_t whole_field(const nlohmann::json& cmd, const char* key, WholeRange range);
std::string text_field(const nlohmann::json& cmd, const char* key);
bool flag_field(const nlohmann::json& cmd, const char* key);

// Optional members: nullopt when absent; present but unusable throws.
std::optional<std::int64_t> optional_whole_field(const nlohmann::json& cmd, const char* key, WholeRange range);
std::optional<std::string> optional_text_field(const nlohmann::json& cmd, const char* key);
