// The test shell's command interpreter, free of sockets: a completed line
// goes in, the reply comes out. Each command is one row of a table (how the
// line is matched, what runs, its help line); the program chooses its table
// (shell_program.h). The session (shell_session.h) sends the reply and does
// what it asks for next (close the connection, or run a log view).
//
// Lines are matched against the rows in table order; a line no row takes is
// answered "Unknown command". Matching is exact ("is") or by prefix
// ("starts with"); no two rows of a table take the same line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CaptureList;
class LoadTestControl;
class ShellHost;
struct ShellCommand;

// What a command sends back and what the session does afterwards.
struct ShellReply {
  std::string text;              // sent first
  bool close = false;            // the connection ends after `text`
  CaptureList* view = nullptr;   // a log view of this list runs after `text`
  std::string after_view;        // sent once the view ended by its key
};

// A reply that only sends `text`.
inline ShellReply reply(std::string text) {
  ShellReply r;
  r.text = std::move(text);
  return r;
}

// What commands act on beyond the process globals.
struct ShellContext {
  const ShellHost* host;                        // for the MQ tests (may be null)
  LoadTestControl& tests;                       // G_TEST_NUM / G_TEST_TYPE
  const std::vector<ShellCommand>& commands;    // the table, for "help"
};

struct ShellCommand {
  enum class Match { is, starts_with, never };
  Match match;
  std::string_view word;
  // The reply to a line this row takes; nullptr for a row that is only a
  // help line.
  std::function<ShellReply(const std::string& line, ShellContext& context)> run;
  // The help line without its "\r\n"; empty: not listed.
  std::string_view help;

  bool takes(const std::string& line) const;
};

class ShellInterpreter {
 public:
  // `commands` must outlive the interpreter.
  ShellInterpreter(const std::vector<ShellCommand>& commands, const ShellHost* host, LoadTestControl& tests)
      : m_context{host, tests, commands} {}

  // Runs one completed, trimmed, non-empty line (printing "Received
  // command: " and the line on the console first).
  ShellReply run(const std::string& line);

 private:
  ShellContext m_context;
};

// "Available commands:" and the help line of every listed row, each ending
// in "\r\n".
std::string help_text(const std::vector<ShellCommand>& commands);
