// What the test shell does differently in the role program, chosen once at
// start before the shell runs and only read afterwards. The defaults are
// velmora's.
#pragma once

#include <string>

class Front;
struct terminal_dev;

struct ShellProgram {
  // The directory test ("getdir", and "dir" in the help text).
  bool directory_test = true;
  // The "ledger" listing of one terminal (caller holds ledgermtx).
  std::string (*ledger_listing)(const terminal_dev& dev) = nullptr;
  // The periodic load test (count, process index, mode, front).
  void (*load_test)(int count, int front_index, int mode, Front* front) = nullptr;
  // The "qvvr" command's test event report.
  void (*event_test)() = nullptr;
};

// Installs the program's shell behaviour (a default-constructed one restores
// velmora's).
void set_shell_program(const ShellProgram& program);
const ShellProgram& shell_program();
