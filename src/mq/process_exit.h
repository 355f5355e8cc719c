// The end of the process that the platform's "delete" process-control
// command asks for. The command is acknowledged and consumed first; a thread
// of its own then waits and asks for the orderly stop with the command's
// exit status (core/stop_request.h): the stop shuts the command consumer
// down (which commits its offsets, so the restarted process does not
// receive the same command again), keeps what the platform is owed, and
// ends the process with that status.
#pragma once

#include <chrono>
#include <functional>

constexpr int kDeleteExitStatus = 241;   // exit value -1039, as the platform's scripts expect
constexpr std::chrono::seconds kDeleteExitDelay{10};

// Schedules the end: after `delay`, the orderly stop with `status`. Only
// the first call schedules; true when this call did.
bool schedule_process_exit(int status, std::chrono::milliseconds delay);

// Tests replace what ends the process (by default the request for the
// orderly stop); nullptr restores it and allows a new schedule.
void set_process_exit_function(std::function<void(int)> fn);
