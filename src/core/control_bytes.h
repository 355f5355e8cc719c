// Outside texts (ledger ids, MAC texts) that reach the console or the logs:
// a control byte in one could forge a line or send an escape sequence to a
// terminal that shows the log. Such texts are refused where they come in;
// the refusal shows them with the control bytes made visible.
#pragma once

#include <string>
#include <string_view>

// True when `text` holds a byte below 0x20 or the byte 0x7f.
bool has_control_byte(std::string_view text);

// `text` with every such byte written as \xNN (two lower-case hex digits);
// all other bytes unchanged.
std::string escape_control_bytes(std::string_view text);
