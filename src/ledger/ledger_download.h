// Ledger download at start-up: asks the web service for this front's ledger,
// keeps the terminals this process serves and fills `terminal_devlist`.
// Falls back to the newest local cache (FRONT_PATH/dat/ledger) and otherwise
// waits and starts again, without end: start-up never goes on without a
// usable ledger.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ledger_records.h"
#include "ledger/ledger_json.h"
#include "ledger/ledger_reply_reader.h"

// Loads the ledger into terminal_devlist. 0 once loaded; 1 when the request
// body is empty.
int parse_device_cfg_web();

// Reads a usable ledger (web service, else cache, else wait and retry) into
// `devs`, keeping the terminals of this process. 0 once read; 1 for an empty
// body.
int terminal_ledger_web(std::map<std::string, terminal_dev>& devs, const std::string& body);

// The ledger request body: {"ip":<FRONT_IP as JSON string>,"runFlag":<TERMINAL_STATUS>}.
std::string build_ledger_request_body();

// Content of the newest cache file; empty when there is none.
std::string read_latest_ledger_file();

// Replaces the cache by one new file holding `text` (nothing for an empty
// text). The new file is complete (written atomically) before any older one
// is removed; a failed write leaves the old cache and says why.
void save_ledger_json(const std::string& text);

// Number of statistics processes named by the process list at `path`; -1
// when the file cannot be opened or names none.
int get_max_stat_data_index(const std::string& path);

// A reply member as ledger text: strings unchanged, integers in decimal,
// floating-point numbers with six decimals, anything else (missing
// included) "N/A".
std::string ledger_member_text(const nlohmann::json& obj, const char* key);

// How a program's ledger reply carries a terminal: the terminal texts it
// reads, the key under which a point names its terminal, and whether the
// points carry transformer ratios.
struct LedgerReplyForm {
  std::vector<LedgerJsonText<terminal_dev>> terminal;
  const char* point_owner_key;
  bool ratios;
};

// One terminal object of the ledger reply as a record (at most ten points),
// each text by ledger_member_text: in velmora's form, or in `form`.
terminal_dev ledger_terminal_from_json(const nlohmann::json& item);
terminal_dev ledger_terminal_from_json(const nlohmann::json& item, const LedgerReplyForm& form);

// How the download reads one terminal object of the reply (a reduced
// object, see ledger_reply_reader.h); the program chooses it at start (null
// restores ledger_terminal_from_json).
void set_ledger_terminal_reader(LedgerTerminalReader reader);
// How the start-up load prints the downloaded map (null restores
// printTerminalDevMap).
using LedgerMapPrinter = void (*)(const std::map<std::string, terminal_dev>& devs);
void set_ledger_map_printer(LedgerMapPrinter printer);
