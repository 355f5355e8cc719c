/*
 * Implements the terminal console bound with two process-wide LineLimiter instances: one keyed by
 * terminal id for console lines, one sized for logger keys. Each terminal line is first passed to
 * admit, whose verdict says whether to write it and which left-out counts to report before it.
 * report_left_out_console_lines writes the counts take_left_out hands back, and
 * forget_terminal_lines drops a terminal's entry.
 */
#include "log/terminal_lines.h"

#include "core/console_sink.h"

// Never destroyed: a worker a stop gave up on (event_report_queue.h) may
// still write a terminal's line while the process ends.
LineLimiter& terminal_console_limiter() {
  // Console share: 10000 lines per 10000 ms per terminal, with at most 32768 terminals remembered.
  static auto* limiter = new LineLimiter(kTerminalLinesPerWindow, kTerminalLineWindowMs, kTerminalLineSources);
  return *limiter;
}

LineLimiter& terminal_logger_limiter() {
  static auto* limiter = new LineLimiter(kLoggerLinesPerWindow, kTerminalLineWindowMs, kLoggerLineSources);
  return *limiter;
}

std::string console_left_out_line(const std::string& terminal_id, std::uint64_t n) {
  // kTerminalLineWindowMs / 1000 is 10000 / 1000 = 10, giving "in the last 10 s".
  return "[Device " + terminal_id + "] " + std::to_string(n) + " console line(s) suppressed in the last " +
         std::to_string(kTerminalLineWindowMs / 1000) + " s\n";
}

namespace {

void write_limited(const std::string& terminal_id, ConsoleStream stream, const std::string& line) {
  const LineLimiter::Verdict v = terminal_console_limiter().admit(terminal_id);
  // A count can belong to a different terminal (v.forgotten); it is written under that terminal's
  // id before this terminal's own count.
  if (v.forgotten_left_out != 0) console_error(console_left_out_line(v.forgotten, v.forgotten_left_out));
  if (v.left_out != 0) console_error(console_left_out_line(terminal_id, v.left_out));
  // admit has already counted the call, so an empty line uses up a slot without writing anything.
  if (v.write && !line.empty()) console_write(stream, line);
}

}  // namespace

void terminal_say(const std::string& terminal_id, const std::string& line) {
  write_limited(terminal_id, ConsoleStream::out, line);
}

void terminal_warn(const std::string& terminal_id, const std::string& line) {
  write_limited(terminal_id, ConsoleStream::err, line);
}

void say_for_terminal(const std::string& terminal_id, const std::string& line) {
  // An empty id skips the limiter entirely; nothing is counted.
  if (terminal_id.empty())
    ConsoleOut() << line;
  else
    terminal_say(terminal_id, line);
}

void warn_for_terminal(const std::string& terminal_id, const std::string& line) {
  if (terminal_id.empty())
    ConsoleErr() << line;
  else
    terminal_warn(terminal_id, line);
}

void report_left_out_console_lines() {
  for (const auto& [id, n] : terminal_console_limiter().take_left_out()) console_error(console_left_out_line(id, n));
}

void forget_terminal_lines(const std::string& terminal_id) { terminal_console_limiter().forget(terminal_id); }
