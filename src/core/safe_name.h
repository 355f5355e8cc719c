// The one check every path component built from outside text goes through
// (terminal ids, point ids, MAC/address texts, model ids, file names from
// MQ messages and device frames).
#pragma once

#include <string_view>

// True when `name` may be used as a single file-name component: not empty,
// not "." or "..", and no '/', NUL or control character (< 0x20, 0x7f).
bool is_safe_name_component(std::string_view name);
