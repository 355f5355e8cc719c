/*
 * Holds the one process-wide ShellProgram, which starts as velmora's. A replacement has any part
 * left empty filled with velmora's.
 */
#include "shell/shell_program.h"

#include "shell/shell_commands.h"

namespace {
ShellProgram velmora_shell() { return ShellProgram{velmora_shell_commands(), &velmora_load_test_form()}; }
ShellProgram g_program = velmora_shell();
}  // namespace

void set_shell_program(ShellProgram program) {
  if (program.commands.empty()) program.commands = velmora_shell_commands();
  if (program.load_test == nullptr) program.load_test = &velmora_load_test_form();
  g_program = std::move(program);
}

const ShellProgram& shell_program() { return g_program; }
