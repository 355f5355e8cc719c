// What the test shell does differently in the role program, chosen once at
// start before the shell runs and only read afterwards: its command table
// and its form of the load test. The defaults are velmora's.
#pragma once

#include <vector>

#include "shell/load_tests.h"
#include "shell/shell_interpreter.h"

struct ShellProgram {
  // The command table (empty: velmora's).
  std::vector<ShellCommand> commands;
  // The periodic load test's form (null: velmora's).
  const LoadTestForm* load_test = nullptr;
};

// Installs the program's shell behaviour (a default-constructed one restores
// velmora's).
void set_shell_program(ShellProgram program);
const ShellProgram& shell_program();
