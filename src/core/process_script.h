// The process-control script FRONT_PATH/bin/set_process.sh, started with an
// argument vector after a fixed check of its arguments.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// Starts FRONT_PATH/bin/set_process.sh <fun> <num> <target> in the
// background as /bin/sh <script> <args> (an argument vector, no command
// text). False, with a line on standard error, when the arguments are
// refused or the script cannot be started; the caller logs it.
bool execute_bash(std::string fun, int num, std::string target);

// The check execute_bash applies: action "reset" or "add", number 1 to 9,
// a target the program's process control accepts ("velmora" or "all" in
// velmora).
bool is_valid_process_command(const std::string& fun, int num, const std::string& target);

// How a run of the process script went, as far as the caller waited.
struct ScriptOutcome {
  // True when the script ran: it ended with status 0, or was still running
  // when the wait was over (it then goes on; a later failure is reported
  // through the caller's on_late_failure).
  bool ran = false;
  // Why not, when !ran: the arguments refused, the script missing or
  // unreadable, the shell not started, or the script's exit status.
  std::string why;
};

// Starts FRONT_PATH/bin/set_process.sh <fun> <num> <target> as /bin/sh
// <script> <args> (an argument vector) after the same check and with the
// same lines as execute_bash, and waits up to `wait` (through the clock
// seam) for it to end, so the caller can answer whether it ran. A script
// still running then is watched by a thread of its own until it ends; when
// it fails after all, `on_late_failure` is called there with the reason
// (after the console line), so the caller can log it where the operator
// looks. When no thread can watch it, the caller hears that instead.
ScriptOutcome run_process_script(const std::string& fun, int num, const std::string& target,
                                 std::chrono::milliseconds wait,
                                 std::function<void(const std::string& why)> on_late_failure = {});
