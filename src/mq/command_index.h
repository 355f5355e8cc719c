// The process index a platform command names against this process's
// (g_front_seg_index), with the console lines the operators read.
#pragma once

#include <string>

#include "core/console_sink.h"
#include "core/process_globals.h"

// Whether a command for process `processNo` is this process's; process 0
// takes every command when `index_zero_takes_all`. Prints
// "msg index: N doesn't match self index: M" when not.
inline bool command_for_this_process(int processNo, bool index_zero_takes_all) {
  if (processNo == g_front_seg_index || (index_zero_takes_all && g_front_seg_index == 0)) return true;
  console_line("msg index: " + std::to_string(processNo) + " doesn't match self index: " +
               std::to_string(g_front_seg_index) + "\n");
  return false;
}

// "msg index: N  self index: M\n", printed once a command is taken.
inline std::string command_index_line(int processNo) {
  return "msg index: " + std::to_string(processNo) + "  self index: " + std::to_string(g_front_seg_index) + "\n";
}
