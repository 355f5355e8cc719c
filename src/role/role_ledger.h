// quarrin's form of the shared ledger record (core/ledger_records.h): the
// identity texts and points of terminal_dev and ledger_monitor without the
// device state, values, MAC, ratios and events velmora keeps in them, and a
// point naming its terminal by code, held in the point's owner member
// (ledger_monitor::terminal_id). This file holds how quarrin reads that form
// from the ledger reply, carries it in ledger-update files, copies it on an
// update and prints it; the shared readers, writers and update take these
// forms at start (role_front.cpp).
#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/ledger_records.h"
#include "ledger/ledger_update.h"
#include "ledger/ledger_update_files.h"

namespace role {

// The download's reader for quarrin: one terminal object of the ledger reply
// in quarrin's form (at most ten points).
terminal_dev read_ledger_terminal(const nlohmann::json& item);

// How quarrin copies a received terminal over a ledger terminal
// (ledger_update.h): no MAC, no ratios.
const TerminalUpdateForm& terminal_update_form();

// How quarrin's ledger-update files carry a terminal.
const LedgerUpdateForm& update_file_form();

// The printers of quarrin's form: no MAC or ratio lines, a point's terminal
// code where velmora prints its terminal id.
void print_monitor(const ledger_monitor& mon);
void print_terminal(const terminal_dev& dev);
void printTerminalDevMap(const std::map<std::string, terminal_dev>& devs);

}  // namespace role
