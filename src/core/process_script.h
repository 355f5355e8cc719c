// The process-control script FRONT_PATH/bin/set_process.sh, started with an
// argument vector after a fixed check of its arguments.
#pragma once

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
