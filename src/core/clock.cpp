#include "core/clock.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// How long a cancellable sleep goes without looking at its flag when no
// wake_sleepers() comes: a flag set without one still ends it soon.
constexpr auto kUnwokenCheck = std::chrono::seconds(1);

std::atomic<Clock*> installed{nullptr};

// The sleeps that watch a cancel flag wait here.
struct Sleepers {
  std::mutex mu;
  std::condition_variable cv;
};

Sleepers& sleepers() {
  static Sleepers* s = new Sleepers;  // never destroyed: threads may sleep past main's statics
  return *s;
}

}  // namespace

std::uint64_t Clock::monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::chrono::system_clock::time_point Clock::wall_now() { return std::chrono::system_clock::now(); }

bool Clock::sleep_for(std::chrono::milliseconds duration, const std::atomic<bool>* cancel) {
  if (cancel == nullptr) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + duration;
  Sleepers& s = sleepers();
  std::unique_lock<std::mutex> lock(s.mu);
  while (!cancel->load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    s.cv.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(end, now + kUnwokenCheck));
  }
  return true;
}

void wake_sleepers() {
  Sleepers& s = sleepers();
  // Taking the lock orders this after a sleeper's look at its flag, so a
  // flag set just before the sleeper waits is not missed.
  { std::lock_guard<std::mutex> lock(s.mu); }
  s.cv.notify_all();
}

Clock& real_clock() {
  static Clock* clock = new Clock;  // never destroyed: detached threads may read it past main's statics
  return *clock;
}

Clock& process_clock() {
  Clock* clock = installed.load();
  return clock != nullptr ? *clock : real_clock();
}

void set_process_clock(Clock* clock) { installed.store(clock); }
