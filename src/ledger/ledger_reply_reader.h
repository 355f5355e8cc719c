// The ledger reply read in one streaming pass. A reply may be up to 64 MiB
// (the web client's cap), most of it members the front never reads; built
// whole as a JSON tree it would take several times its size in memory and
// minutes of work. The pass builds only what the front reads: the "code"
// and "msg" texts and, of each element of "data" (up to kMaxLedgerItems),
// the terminal record that the program's reader makes of it. Everything
// else is checked for syntax and skipped without being built, so memory
// stays proportional to the terminals kept.
//
// Each terminal is handed to the reader as a small JSON object holding the
// element's scalar members and, under "monitorData", its first
// kMaxLedgerPoints point objects with their scalar members; a member that is
// an array or object (other than "monitorData") is given as null. For
// every reader that takes scalar texts and numbers (ledger_download.h's)
// the record is the one the whole tree would give. Like a parser building
// the whole tree, a member named twice counts with its last value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ledger_records.h"

// The most elements of the reply's "data" one process takes; further ones
// are skipped and counted in one line.
constexpr size_t kMaxLedgerItems = 20000;
// The most points of one terminal.
constexpr size_t kMaxLedgerPoints = 10;

// How the download reads one terminal object of the reply.
using LedgerTerminalReader = terminal_dev (*)(const nlohmann::json& item);

struct LedgerReply {
  // The texts the console shows of "code" and "msg", as reply_member_text
  // gives them (web_client.h): a string as it is, another scalar as JSON,
  // an array or object by size, "not found" when missing.
  std::string code = "not found";
  std::string msg = "not found";
  // The reply is an object and its "data" an array.
  bool data_is_array = false;
  // The first kMaxLedgerItems elements of "data": a record for each object,
  // nothing for any other element.
  std::vector<std::optional<terminal_dev>> items;
  // Elements of "data" past kMaxLedgerItems.
  size_t skipped = 0;

  // Worth loading (and caching): "data" is an array holding at least one
  // terminal object.
  bool usable() const;
};

// Reads `text` into `out` with `reader`. False, with the parser's message
// in `error`, for text that is no JSON, nests deeper than
// kMaxOutsideJsonDepth (core/outside_json.h) or holds a number too large to
// hold; `out` is then incomplete.
bool read_ledger_reply(std::string_view text, LedgerTerminalReader reader, LedgerReply& out, std::string& error);
