// The request for the process's orderly stop: asked for by a stop signal or
// by the platform's "delete" command, carried out by the program's main
// thread (app/orderly_stop.h). The first request wins; it fixes the exit
// status the stop ends with and the moment the stop's bound counts from.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Asks for the orderly stop, to end with `exit_status`; `why` is said in the
// stop's lines. Wakes every sleep whose cancel flag is stop_flag(). True
// when this call made the request (false: one was made before).
bool request_stop(int exit_status, const std::string& why);

// Set once a stop was asked for; a cancel flag for sleeps that must end
// then (the main thread's waits).
const std::atomic<bool>& stop_flag();
inline bool stop_requested() { return stop_flag().load(std::memory_order_acquire); }

// The exit status and the reason of the request (0 and empty before one).
int stop_exit_status();
std::string stop_reason();
// When the request was made, in monotonic ms of the process clock (0 before
// one): the stop's deadlines count from here, not from when the main thread
// got round to it.
std::uint64_t stop_requested_at_ms();

// Tests: forgets the request.
void reset_stop_request_for_test();
