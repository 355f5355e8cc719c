// How the web service's JSON names the texts of a terminal and of one of its
// points, in the ledger reply and in the ledger-update command alike, and
// the record member each text fills.
#pragma once

#include <string>

#include "core/ledger_records.h"

template <class Record>
struct LedgerJsonText {
  const char* key;
  std::string Record::*member;
};

// A terminal's identity texts, in the order a command reads them.
inline constexpr LedgerJsonText<terminal_dev> kLedgerTerminalTexts[] = {
    {"name", &terminal_dev::terminal_code},   {"org_name", &terminal_dev::org_name},
    {"maint_name", &terminal_dev::maint_name}, {"stationName", &terminal_dev::station_name},
    {"manufacturer", &terminal_dev::tmnl_factory}, {"status", &terminal_dev::tmnl_status},
    {"devType", &terminal_dev::dev_type},     {"devKey", &terminal_dev::dev_key},
    {"series", &terminal_dev::dev_series},    {"ip", &terminal_dev::addr_str},
    {"port", &terminal_dev::port},            {"updateTime", &terminal_dev::timestamp},
};

// A point's texts; the reply adds its time and the terminal it belongs to.
inline constexpr LedgerJsonText<ledger_monitor> kLedgerPointTexts[] = {
    {"id", &ledger_monitor::monitor_id},        {"name", &ledger_monitor::monitor_name},
    {"voltageLevel", &ledger_monitor::voltage_level}, {"status", &ledger_monitor::status},
    {"lineNo", &ledger_monitor::logical_device_seq}, {"ptType", &ledger_monitor::terminal_connect},
};
