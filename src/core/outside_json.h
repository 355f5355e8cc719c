// JSON that comes from outside the process (web replies, cached replies, MQ
// commands) is parsed with a nesting limit: the JSON library's printer and
// comparison recurse per level, so a document of a hundred thousand nested
// arrays would otherwise end the process when it is shown.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Deeper documents are refused; real replies and commands nest a few levels.
constexpr int kMaxOutsideJsonDepth = 64;

// Parses `text` like nlohmann::json::parse, and throws
// nlohmann::json::parse_error for text nested deeper than the limit.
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
