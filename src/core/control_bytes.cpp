/*
 * Detects and escapes bytes below 0x20 and the byte 0x7f, so outside text can be checked and shown
 * with such bytes made visible.
 */
#include "core/control_bytes.h"

namespace {
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
}  // namespace

bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

std::string escape_control_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!is_control(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\x";
    // High nibble then low: the byte 0x0a becomes \x0a.
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}
