// JSON that comes from outside the process (web replies, cached replies, MQ
// commands) is parsed with a nesting limit: the JSON library's printer and
// comparison recurse per level, so a document of a hundred thousand nested
// arrays would otherwise end the process when it is shown.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// Deeper documents are refused; real replies and commands nest a few levels.
constexpr int kMaxOutsideJsonDepth = 64;

// Parses `text` like nlohmann::json::parse, and throws
// nlohmann::json::parse_error for text nested deeper than the limit. Like the
// library's parse it throws nlohmann::json::out_of_range for a number too
// large to hold (1e400): callers catch nlohmann::json::exception.
// `keep`, when given, is asked for each value as the library's parser
// callback is, and may discard values by returning false.
nlohmann::json parse_outside_json(const std::string& text,
                                  const nlohmann::json::parser_callback_t& keep = nullptr);

// True when `text` is JSON within the nesting limit.
bool accept_outside_json(const std::string& text);

// A value for the console: scalars as JSON text, arrays and objects by type
// and size only ("array of 3", "object of 2"), never printed element by
// element.
std::string outside_json_summary(const nlohmann::json& value);

// The JSON parser refuses a whole document for one string that is not
// well-formed UTF-8 (a terminal name in GBK, one stray byte). This repairs
// such strings in `text` in place, each run of bytes from 0x80 up that is
// not UTF-8 through the device-text conversion (core/device_text.h: read as
// GBK, else "\xNN"), so the document parses and the text reads as the
// conversion reads it everywhere else. ASCII, and so the document's
// structure, is never touched. `nesting` is 1 for a plain document and 2 for
// one whose strings hold JSON text themselves (the platform's command
// envelope): the backslash of a "\xNN" is escaped once per level. Returns
// the number of strings repaired (0: `text` is unchanged).
std::size_t repair_json_utf8(std::string& text, int nesting);
