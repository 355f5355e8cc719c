// The console lines a terminal makes the front repeat (per frame, per read,
// per login reply, per refused action, per undecodable chunk) go out through
// here, so a terminal that floods the link cannot flood the console: each
// terminal may write kTerminalLinesPerWindow such lines in every
// kTerminalLineWindowMs, stdout and stderr together; the rest are left out
// and counted, and once the window has ended one line on stderr says
//   [Device <id>] N console line(s) suppressed in the last 10 s
// The loggers of terminals and points are bounded the same way in
// log4_log_with_level (log.h), which also bounds what they ship to the
// platform; the process logger is not.
//
// The bound lies ten times above what a terminal writes in normal work (a
// statistics round of ten points writes about a thousand lines, 43 KB, all
// within 10 s), so normal output is never touched; a flooding terminal
// writes at most about 45 KB/s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/line_limiter.h"

inline constexpr std::size_t kTerminalLinesPerWindow = 10000;
inline constexpr std::uint64_t kTerminalLineWindowMs = 10000;
inline constexpr std::size_t kLoggerLinesPerWindow = 500;
// The terminals whose console counts are remembered: more than a ledger
// holds (kMaxLedgerItems), so served terminals are not forgotten while they
// work, and few enough that ids from outside (a real-time command naming
// terminals nobody serves) cost at most a few MiB. The loggers' counts are
// kept per logger key, of which a ledger has up to 22 per terminal.
inline constexpr std::size_t kTerminalLineSources = 32768;
inline constexpr std::size_t kLoggerLineSources = 1u << 19;

// `line` (ending in "\n") to stdout / stderr through the console sink, unless
// terminal `terminal_id` has used up its lines of this window.
void terminal_say(const std::string& terminal_id, const std::string& line);
void terminal_warn(const std::string& terminal_id, const std::string& line);

// The same for a line that may concern no terminal: with an empty id it is
// written as it is, counted against no share.
void say_for_terminal(const std::string& terminal_id, const std::string& line);
void warn_for_terminal(const std::string& terminal_id, const std::string& line);

// Writes the count line of every terminal whose window has ended with lines
// left out (report_left_out_lines in log.h adds the loggers' counts).
void report_left_out_console_lines();

// Drops the counts of a terminal that is no longer served.
void forget_terminal_lines(const std::string& terminal_id);

// The limiters themselves, for tests.
LineLimiter& terminal_console_limiter();
LineLimiter& terminal_logger_limiter();

// The count line of `n` lines left out of terminal `terminal_id`'s console.
std::string console_left_out_line(const std::string& terminal_id, std::uint64_t n);
