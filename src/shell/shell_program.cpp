#include "shell/shell_program.h"

#include "events/event_report.h"
#include "shell/ledger_listing.h"
#include "shell/load_tests.h"

namespace {
ShellProgram velmora_shell() { return ShellProgram{true, format_ledger_terminal, rocketmq_test_300, qvvr_test}; }
ShellProgram g_program = velmora_shell();
}  // namespace

void set_shell_program(const ShellProgram& program) {
  const ShellProgram defaults = velmora_shell();
  g_program = program;
  if (g_program.ledger_listing == nullptr) g_program.ledger_listing = defaults.ledger_listing;
  if (g_program.load_test == nullptr) g_program.load_test = defaults.load_test;
  if (g_program.event_test == nullptr) g_program.event_test = defaults.event_test;
}

const ShellProgram& shell_program() { return g_program; }
