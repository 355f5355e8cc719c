// The one clock-and-sleep seam of the process: monotonic time, wall time and
// a sleep that a cancel flag ends. The link clock, the ledger's retry wait
// and the timer thread read it through process_clock(), so a test can put a
// clock of its own in (derive from Clock, override what it moves by hand)
// and run a component without waiting for real seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds of a clock that never goes back (CLOCK_MONOTONIC).
  virtual std::uint64_t monotonic_ms();
  // Wall-clock time (the system clock).
  virtual std::chrono::system_clock::time_point wall_now();
  // Waits `duration`. A non-null `cancel` ends the wait early once it is set:
  // at once when the setter then calls wake_sleepers(), otherwise within a
  // second. True when it ended by `cancel`.
  virtual bool sleep_for(std::chrono::milliseconds duration, const std::atomic<bool>* cancel);
};

// Ends the sleeps whose cancel flag is set: call it after setting one. The
// sleepers look at their flags by themselves only once a second, so an idle
// thread costs next to nothing while it waits.
void wake_sleepers();

// The real clock.
Clock& real_clock();

// The clock in use: the real one unless another was put in.
Clock& process_clock();

// Wall-clock time of the clock in use, as a time_t.
inline std::time_t process_time_t() { return std::chrono::system_clock::to_time_t(process_clock().wall_now()); }

// Puts `clock` in for the whole process; nullptr restores the real clock.
// The clock must outlive its use.
void set_process_clock(Clock* clock);
