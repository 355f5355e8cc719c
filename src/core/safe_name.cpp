/*
 * Rejects empty, "." and ".." names and any slash or control byte, byte by byte.
 */
#include "core/safe_name.h"

bool is_safe_name_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}
