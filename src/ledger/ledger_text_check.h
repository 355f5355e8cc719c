// Ledger texts that the front prints and logs as they stand (terminal ids,
// MAC texts, point ids) must hold no control byte: one could forge console
// or log lines or send escape sequences to whatever shows them. Every way a
// terminal enters the ledger (the web service's reply, a ledger-update
// command, a ledger-update file) checks it here.
#pragma once

#include <string>

#include "core/ledger_records.h"

// False, after one error line on standard error, when the terminal's id or
// MAC text holds a control byte: the caller skips the terminal. Otherwise
// removes each point whose id holds one, with one error line each, and
// returns true. `source` names where the terminal came from. The lines show
// the texts with their control bytes as \xNN.
bool drop_control_texts(terminal_dev& terminal, const std::string& source);
