// The test shell's commands as rows of the interpreter's table
// (shell_interpreter.h), and velmora's table. A program composes its own
// table from these rows; the order of a table is the order of its help text.
#pragma once

#include <string>
#include <vector>

#include "shell/shell_interpreter.h"

struct terminal_dev;

// The "ledger" printout of one terminal (the caller holds ledgermtx).
using LedgerListing = std::string (*)(const terminal_dev& dev);

namespace shell_rows {
ShellCommand test_num();     // G_TEST_NUM=<n>
ShellCommand test_type();    // G_TEST_TYPE=<n>
ShellCommand log_switch();   // LOG=<n>: all three console captures
ShellCommand getdir();       // the directory loop-back ("dir" in the help)
ShellCommand rc();
ShellCommand rt();
ShellCommand ud();
ShellCommand set();
// Listed in the help though no command serves it: the help text stays as
// operators and their scripts know it.
ShellCommand log_help_only();
ShellCommand upload();
ShellCommand qvvr(void (*event_test)());
ShellCommand ledger(LedgerListing listing);
ShellCommand viewlog();
ShellCommand value();
ShellCommand exit_command();
ShellCommand help();
}  // namespace shell_rows

// velmora's table.
std::vector<ShellCommand> velmora_shell_commands();

// Text of the "value" command for `name` (takes ledgermtx).
std::string value_text(const std::string& name);
// Texts the "ledger" command sends after its header, one per terminal
// (takes ledgermtx only while building them).
std::vector<std::string> ledger_texts(const std::string& terminal_id, LedgerListing listing);
