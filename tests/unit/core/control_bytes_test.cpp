/*
 * Checks that bytes 0x00 to 0x1f and 0x7f count as control bytes and are escaped as lowercase
 * \xNN, while other bytes, including 0x80, pass through unchanged.
 */
#include "core/control_bytes.h"

#include <gtest/gtest.h>

#include <string>

TEST(ControlBytes, FoundAndEscapedAsHex) {
  struct Case {
    std::string text;
    bool has;
    std::string escaped;
  } cases[] = {
      {"", false, ""},
      {"00-B7-8D-A8-50-01", false, "00-B7-8D-A8-50-01"},
      {"名称 \\x41 ~", false, "名称 \\x41 ~"},  // UTF-8 and a literal backslash stay as they are
      {std::string("a\0b", 3), true, "a\\x00b"},
      {"\x1b[2J\r\n\t", true, "\\x1b[2J\\x0d\\x0a\\x09"},
      {"\x1f\x20\x7e\x7f\x80", true, "\\x1f ~\\x7f\x80"},
  };
  for (const auto& c : cases) {
    // The escaped text labels a failure, so the case stays readable when its input holds control
    // bytes.
    EXPECT_EQ(has_control_byte(c.text), c.has) << c.escaped;
    EXPECT_EQ(escape_control_bytes(c.text), c.escaped);
  }
}
