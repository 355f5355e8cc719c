// The one conversion of text that comes from a device (file names, value
// names, descriptions) into the UTF-8 that JSON and the platform need.
// Terminals commonly send GBK. Valid UTF-8 is kept as it is; otherwise the
// text is read as GBK (glibc iconv); a byte that converts from neither is
// written as the four characters "\xNN". The result is always valid UTF-8,
// so a JSON writer never throws on it.
#pragma once

#include <string>
#include <string_view>

std::string device_text_to_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
