/*
 * Matches each line against the table in order, runs the first row that takes it, and builds the
 * help text from the same rows.
 */
#include "shell/shell_interpreter.h"

#include "core/console_sink.h"

namespace {
constexpr std::string_view kEl = "\r\033[K";
}  // namespace

bool ShellCommand::takes(const std::string& line) const {
  switch (match) {
    case Match::is:
      return line == word;
    case Match::starts_with:
      return line.compare(0, word.size(), word) == 0;
    case Match::never:
      return false;
  }
  return false;
}

ShellReply ShellInterpreter::run(const std::string& line) {
  console_line("Received command: " + line);
  for (const ShellCommand& command : m_context.commands) {
    // Rows without run are skipped, so a help-only row never answers a line.
    if (command.run && command.takes(line)) return command.run(line, m_context);
  }
  return reply(std::string(kEl) + "Unknown command\r\n> ");
}

std::string help_text(const std::vector<ShellCommand>& commands) {
  std::string text = "Available commands:\r\n";
  for (const ShellCommand& command : commands) {
    // Rows with empty help are left out of the listing.
    if (!command.help.empty()) text.append(command.help).append("\r\n");
  }
  return text;
}
