// JSON that comes from outside the process (web replies, cached replies, MQ
// commands) is parsed with a nesting limit: the JSON library's printer,
// copy and comparison recurse per level, so a document of a hundred thousand
// nested arrays would otherwise end the process when it is copied or shown.
// A key named twice in one object is refused too: the library keeps the
// last silently, so the document would mean what its sender may not have
// meant (a command naming its function twice).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Deeper documents are refused; real replies and commands nest a few levels.
constexpr int kMaxOutsideJsonDepth = 64;

// Parses `text` like nlohmann::json::parse, and throws
// nlohmann::json::parse_error for text nested deeper than the limit ("nested
// deeper than 64 levels") and for an object that names a key twice
// ("duplicate key \"k\""). Like the
// library's parse it throws nlohmann::json::out_of_range for a number too
// large to hold (1e400): callers catch nlohmann::json::exception.
// `keep`, when given, is asked for each value as the library's parser
// callback is, and may discard values by returning false.
nlohmann::json parse_outside_json(const std::string& text,
                                  const nlohmann::json::parser_callback_t& keep = nullptr);

// The same with a bound on the values the document may hold (each scalar,
// array and object counts one): a document of more throws
// nlohmann::json::parse_error ("more than N values") before it is built
// whole, so what reading it takes stays in proportion to the bound, not to
// the text (an array of a million "{}" is 3 MB of text and some 80 MB read).
struct OutsideJsonValues {
  std::size_t max;
};
nlohmann::json parse_outside_json(const std::string& text, OutsideJsonValues values);

// The refusal of a key named twice in one object, as parse_outside_json
// throws it ("duplicate key \"k\"", a key of more than 64 bytes by its
// size), for readers that take the parser's events themselves.
nlohmann::json::parse_error outside_json_duplicate_key(const std::string& key);

// True when `text` is JSON within the nesting limit, without a duplicate key.
bool accept_outside_json(const std::string& text);

// The member `key` of the top-level object of `text` when it is a string or
// a number, read without building the document and without its limits, so
// that a document refused by parse_outside_json (too deep, a key twice, cut
// short after the member) can still be answered on its guid and address.
// Its first occurrence; nullopt when the text is no object, the member is
// an array or object, or the text ends before it. Texts that are not UTF-8
// must be repaired first.
std::optional<nlohmann::json> outside_json_top_member(std::string_view text, const std::string& key);
// The same for a string member only.
std::optional<std::string> outside_json_top_string(std::string_view text, const std::string& key);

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
