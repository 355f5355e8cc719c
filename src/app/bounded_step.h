// A step of the orderly stop that may wait on a peer (a join of a thread in
// a web request, a consumer shutdown that talks to the broker): run on a
// thread of its own and waited for until a deadline. A step that overruns is
// left behind with a line; the stop goes on and the process ends soon after,
// so nothing the step uses may be destroyed before then (the stop never
// destroys Front). A step whose deadline has already passed is not started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

enum class StepEnd {
  done,     // ended in time
  failed,   // ended in time by an exception (said in a line)
  overran,  // still running at the deadline: left behind (said in a line)
  skipped,  // the deadline had passed before it could start (said in a line)
};

// Runs `step` and waits for it until `deadline_ms` (monotonic ms of the
// process clock). When no thread can be started, the step runs on the
// caller's thread (it may then end late; it is still said when it did).
StepEnd run_step_within(const char* what, std::function<void()> step, std::uint64_t deadline_ms);

// The time from now to `deadline_ms` on the process clock; zero once it has
// passed. For a step that takes a duration rather than a deadline.
std::chrono::milliseconds time_left_until(std::uint64_t deadline_ms);
