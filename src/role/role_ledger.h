// quarrin's ledger records: the older, shorter form without device state,
// values, MAC, ratios or events. They are what quarrin reads from the ledger
// reply and from ledger-update files, copies on an update and prints. The
// working ledger (terminal_devlist) holds them in the shared record, which
// carries every member of these; a point's terminal code sits in its owner
// member there (to_working_record / from_working_record).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ledger_records.h"
#include "ledger/ledger_update.h"
#include "ledger/ledger_update_files.h"

namespace role {

struct ledger_monitor {
  std::string monitor_id;
  std::string terminal_code;
  std::string monitor_name;
  std::string logical_device_seq;
  std::string voltage_level;
  std::string terminal_connect;   // "0" star, anything else delta
  std::string timestamp;
  std::string status;
};

struct terminal_dev {
  std::string guid;
  std::string terminal_id;
  std::string terminal_code;
  std::string org_name;
  std::string maint_name;
  std::string station_name;
  std::string tmnl_factory;
  std::string tmnl_status;
  std::string dev_type;
  std::string dev_key;
  std::string dev_series;
  std::string addr_str;
  std::string port;
  std::string timestamp;
  std::string processNo;
  std::string maxProcessNum;
  std::vector<ledger_monitor> line;
};

// One terminal object of the ledger reply (at most ten points).
terminal_dev terminal_from_json(const nlohmann::json& item);

::terminal_dev to_working_record(const terminal_dev& dev);
terminal_dev from_working_record(const ::terminal_dev& dev);

// The download's reader for quarrin: terminal_from_json as a working record.
::terminal_dev read_ledger_terminal(const nlohmann::json& item);

// How quarrin copies a received terminal over a ledger terminal
// (ledger_update.h): no MAC, no ratios.
const TerminalUpdateForm& terminal_update_form();

// ::update_one_terminal_ledger with quarrin's form, on quarrin's records.
// 0, or -1 for an update time that is not "%Y-%m-%d %H:%M:%S".
int update_one_terminal_ledger(const terminal_dev& update, terminal_dev& target);

void print_monitor(const ledger_monitor& mon);
void print_terminal(const terminal_dev& dev);
void printTerminalDevMap(const std::map<std::string, ::terminal_dev>& devs);
// print_terminal of a working record.
void print_working_terminal(const ::terminal_dev& dev);

// How quarrin's ledger-update files carry a terminal.
const LedgerUpdateForm& update_file_form();

}  // namespace role
