// The orderly stop of either program, on a stop signal or the platform's
// "delete" command (core/stop_request.h). Run by the program's main thread,
// bounded in time on the process clock, counted from the request (the
// signal), not from when the main thread got to it: the whole stop, the
// send spool's write included, ends within kStopBoundMs. In order, each
// step by a deadline of its own:
//   1. velmora: the device links are closed and the frames they received
//      are decoded (the plan's device step);
//   2. the test shell, FrontThread, the timer and the command consumer stop
//      (the consumer's shutdown commits its offsets); the event-report and
//      waveform-upload workers stop (what they still owe is on disk);
//   3. the send queue is published while the broker takes messages, until
//      the send window ends;
//   4. the producer stops, and what the queue still holds goes to the send
//      spool (core/send_spool.h), which the next run sends first;
//   5. one line (console.out; its own line in process.log) says what was
//      sent, spooled, lost and left in the offline event cache, and which
//      steps were skipped; the plan's last step (the pid file); the process
//      ends with the request's exit status.
// A step whose deadline has passed when its turn comes is not started.
// A second stop signal meanwhile ends the process at once (stop_signals.h).
#pragma once

#include <cstdint>
#include <functional>

// From the request to the exit. What the stop plans ends by
// kStopStepsEndMs; the rest is the last line, the pid file and the exit.
inline constexpr std::uint64_t kStopBoundMs = 18000;

// What the stop does, handed to it by the program: each step is given its
// deadline in monotonic ms of the process clock. An empty step is not
// there (quarrin has no device side; before Front exists there is neither
// a worker nor a producer to stop).
struct StopPlan {
  // Closes the device links and waits until what they received is decoded.
  std::function<void(std::uint64_t deadline_ms)> stop_device_side;
  // Stops what feeds the send queue or waits on a peer: the test shell,
  // FrontThread, the timer, the command consumer and the program's workers.
  std::function<void(std::uint64_t deadline_ms)> stop_workers;
  // Stops the producer; true when its thread ended, so that the send queue
  // is the stop's own. Without it the send queue is not published.
  std::function<bool(std::uint64_t deadline_ms)> stop_producer;
  // The very last step before the exit.
  std::function<void()> before_exit;
};

// Never returns.
[[noreturn]] void run_orderly_stop(const StopPlan& plan);
