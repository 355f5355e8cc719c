// The ledger reply read in one streaming pass. A reply may be up to 64 MiB
// (the web client's cap), most of it members the front never reads; built
// whole as a JSON tree it would take several times its size in memory and
// minutes of work. The pass builds only what the front reads: the "code"
// and "msg" texts and, of each element of "data", the terminal record that
// the program's reader makes of it; of those it keeps only this process's
// share (up to kMaxLedgerItems of them, counted after the share is taken)
// and what the load must say about the others. Everything else is checked
// for syntax and skipped without being built, so memory stays proportional
// to the terminals kept, however many other processes' terminals the reply
// lists.
//
// Each terminal is handed to the reader as a small JSON object holding the
// element's scalar members and, under "monitorData", its first
// kMaxLedgerPoints point objects with their scalar members; a member that is
// an array or object (other than "monitorData") is given as null. For
// every reader that takes scalar texts and numbers (ledger_download.h's)
// the record is the one the whole tree would give. Like the whole-tree
// reading (core/outside_json.h), a reply with a key named twice in any of its
// objects is refused, the key named.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ledger_records.h"

// The most terminals of the reply one process takes; further ones of its
// share are skipped and counted in one line.
constexpr size_t kMaxLedgerItems = 20000;
// The most points of one terminal.
constexpr size_t kMaxLedgerPoints = 10;
// The most lines the load says about elements it does not take (elements
// that are no object, unreadable process numbers, texts past their limit);
// further ones are counted.
constexpr size_t kMaxLedgerNotes = 1000;

// How the download reads one terminal object of the reply.
using LedgerTerminalReader = terminal_dev (*)(const nlohmann::json& item);

// Whose a terminal of the reply is.
enum class LedgerOwner { this_process, other_process, unreadable };
// Decides it from the record; null: every terminal is this process's.
using LedgerShare = LedgerOwner (*)(const terminal_dev& terminal);

// One thing the load does for an element of "data", in the order of "data".
struct LedgerEntry {
  enum Kind {
    terminal,        // one of this process's terminals: `record`
    drop,            // an element not taken carries the id of one taken before, which goes
    not_an_object,   // an element that is no object: a line
    unreadable,      // a terminal whose process number does not read: a line
    too_long,        // one of this process's terminals with a text past its limit: a line
  };
  Kind kind;
  size_t index;          // its place in "data"
  terminal_dev record;   // terminal: the record; otherwise only its id (cut to kMaxLedgerIdBytes for a line)
  std::string why;       // too_long: the text, as overlong_ledger_text names it
};

struct LedgerReply {
  // The texts the console shows of "code" and "msg", as reply_member_text
  // gives them (web_client.h): a string as it is, another scalar as JSON,
  // an array or object by size, "not found" when missing.
  std::string code = "not found";
  std::string msg = "not found";
  // The reply is an object and its "data" an array.
  bool data_is_array = false;
  // Terminal objects in "data", whoever's.
  size_t terminal_objects = 0;
  // What the load does, in the order of "data": at most kMaxLedgerItems
  // terminals, kMaxLedgerNotes lines, and the drops of ids taken.
  std::vector<LedgerEntry> entries;
  // This process's terminals past kMaxLedgerItems.
  size_t skipped = 0;
  // Lines past kMaxLedgerNotes.
  size_t notes_left_out = 0;

  // Worth loading (and caching): "data" is an array holding at least one
  // terminal object (also when none of them is this process's).
  bool usable() const;
};

// Reads `text` into `out` with `reader`, taking the terminals `share` says
// are this process's. False, with the parser's message in `error`, for text
// that is no JSON, nests deeper than kMaxOutsideJsonDepth
// (core/outside_json.h) or holds a number too large to hold; `out` is then
// incomplete.
bool read_ledger_reply(std::string_view text, LedgerTerminalReader reader, LedgerShare share, LedgerReply& out,
                       std::string& error);
