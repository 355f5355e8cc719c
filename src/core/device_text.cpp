/*
 * Checks text for well-formed UTF-8 and converts device text to UTF-8. Text that is already valid
 * UTF-8 is returned unchanged. Otherwise ASCII bytes pass through, each other byte and the one
 * after it are converted from GBK by iconv, and a byte whose pair fails is written as \xNN.
 */
#include "core/device_text.h"

#include <iconv.h>

#include <cstdio>

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte of 0xF8 and up cannot start a character.
      return false;
    }
    // A character cut off by the end of the text fails.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

void append_escaped(std::string& out, unsigned char b) {
  char buf[5];
  // Five bytes hold the backslash, the x, two hex digits and the NUL; the byte 0xA0 gives \xa0.
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  out += buf;
}

}  // namespace

std::string device_text_to_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 8);
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No GBK table on this host: keep ASCII, escape the rest.
    for (char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x80)
        out.push_back(ch);
      else
        append_escaped(out, b);
    }
    return out;
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // One GBK character is two bytes (lead 0x81-0xFE); convert it alone so
    // one bad byte costs only itself.
    bool done = false;
    if (i + 1 < bytes.size()) {
      char in[2] = {bytes[i], bytes[i + 1]};
      char obuf[8];
      char* ip = in;
      char* op = obuf;
      std::size_t il = 2, ol = sizeof obuf;
      // Resets the converter's state, so a pair that failed before leaves nothing behind for this
      // one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // Success needs both bytes consumed (il == 0). Otherwise only the lead byte is escaped, and
      // the next byte is tried again as a lead.
      if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && il == 0) {
        out.append(obuf, static_cast<std::size_t>(op - obuf));
        i += 2;
        done = true;
      }
    }
    if (!done) {
      append_escaped(out, b);
      ++i;
    }
  }
  iconv_close(cd);
  return out;
}
