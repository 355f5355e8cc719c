// The orderly stop of either program, on a stop signal or the platform's
// "delete" command (core/stop_request.h). Run by the program's main thread,
// bounded in time: about 12 s while the broker and the web service answer,
// at most about 18 s when they do not. In order:
//   1. velmora: the device links are closed and the frames they received
//      are decoded (the plan's device step);
//   2. the test shell, FrontThread, the timer and the command consumer stop
//      (the consumer's shutdown commits its offsets); the event-report and
//      waveform-upload workers stop (what they still owe is on disk);
//   3. the send queue is published while the broker takes messages, until
//      the drain's deadline;
//   4. the producer stops, and what the queue still holds goes to the send
//      spool (core/send_spool.h), which the next run sends first;
//   5. one line (console and process.log) says what was sent, spooled and
//      left in the offline event cache; the plan's last step (the pid
//      file); the process ends with the request's exit status.
// A second stop signal meanwhile ends the process at once (stop_signals.h).
#pragma once

#include <cstdint>
#include <functional>

class Front;

struct StopPlan {
  // Closes the device links and waits until what they received is decoded,
  // by `deadline_ms` (monotonic ms of the process clock); none in quarrin.
  std::function<void(std::uint64_t deadline_ms)> stop_device_side;
  // The very last step before the exit.
  std::function<void()> before_exit;
};

// `front` may be null: a stop during start-up, before Front exists, keeps
// what the send queue holds and ends. Never returns.
[[noreturn]] void run_orderly_stop(Front* front, const StopPlan& plan);
