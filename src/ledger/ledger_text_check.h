// Ledger texts that the front prints and logs as they stand (terminal ids,
// MAC texts, point ids) must hold no control byte: one could forge console
// or log lines or send escape sequences to whatever shows them. Every way a
// terminal enters the ledger (the web service's reply, a ledger-update
// command, a ledger-update file) checks it here.
//
// Every such text also has a length limit: a terminal is state the process
// keeps for as long as it serves it (in the ledger, its loggers, the console
// limits), so one text of megabytes would cost that much for good. A
// terminal holding a longer text is refused with a line, as is a command
// naming a terminal by a longer id.
#pragma once

#include <cstddef>
#include <string>

#include "core/ledger_records.h"

// Ids and addresses: keys, file names, login texts.
inline constexpr std::size_t kMaxLedgerIdBytes = 128;
// Every other text: names, types, times.
inline constexpr std::size_t kMaxLedgerTextBytes = 1024;

// The first text of `terminal` or of one of its points past its limit, as
// "<member> (<n> bytes)"; empty when every text is within its limit.
std::string overlong_ledger_text(const terminal_dev& terminal);

// False, after one error line on standard error, when the terminal's id or
// MAC text holds a control byte: the caller skips the terminal. Otherwise
// removes each point whose id holds one, with one error line each, and
// returns true. `source` names where the terminal came from. The lines show
// the texts with their control bytes as \xNN.
bool drop_control_texts(terminal_dev& terminal, const std::string& source);
