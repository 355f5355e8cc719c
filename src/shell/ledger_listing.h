// The test shell's printout of one ledger terminal: built as one text, each
// line starting with "\r\033[K" and ending with a bare line feed. Lists show
// their first five entries and a "(+n more)" line for the rest.
#pragma once

#include <string>

struct terminal_dev;

// The caller holds ledgermtx (or owns `dev` alone).
std::string format_ledger_terminal(const terminal_dev& dev);
