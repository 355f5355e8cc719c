// The end of the process that the platform's "delete" process-control
// command asks for. The command is acknowledged and consumed first; a thread
// of its own then waits, shuts the command consumer down (which commits its
// offsets, so the restarted process does not receive the same command
// again) and ends the process without orderly shutdown.
#pragma once

#include <chrono>
#include <functional>

constexpr int kDeleteExitStatus = 241;   // exit value -1039, as the platform's scripts expect
constexpr std::chrono::seconds kDeleteExitDelay{10};

// Set by whoever owns the command consumer; called once, on the exit thread.
void set_consumer_shutdown_hook(std::function<void()> hook);

// Schedules the end: after `delay`, the shutdown hook, then exit(`status`).
// Only the first call schedules; true when this call did. When the system
// refuses the thread that waits, nothing is scheduled (a line says why) and
// a later call may try again.
bool schedule_process_exit(int status, std::chrono::milliseconds delay);

// Tests replace the final exit (by default _exit after flushing the
// standard streams).
void set_process_exit_function(std::function<void(int)> fn);
