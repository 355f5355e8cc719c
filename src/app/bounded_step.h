// A step of the orderly stop that may wait on a peer (a join of a thread in
// a web request, a consumer shutdown that talks to the broker): run on a
// thread of its own and waited for until a deadline. A step that overruns is
// left behind with a line; the stop goes on and the process ends soon after,
// so nothing the step uses may be destroyed before then (the stop never
// destroys Front).
#pragma once

#include <cstdint>
#include <functional>

// Runs `step` and waits for it until `deadline_ms` (monotonic ms of the
// process clock). True when it finished in time. When no thread can be
// started, the step runs on the caller's thread.
bool run_step_within(const char* what, std::function<void()> step, std::uint64_t deadline_ms);
