#include "core/clock.h"

#include <time.h>

#include <algorithm>
#include <thread>

namespace {

constexpr auto kCancelStep = std::chrono::milliseconds(100);

std::atomic<Clock*> installed{nullptr};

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
  while (!cancel->load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kCancelStep));
  }
  return true;
}

Clock& real_clock() {
  static Clock clock;
  return clock;
}

Clock& process_clock() {
  Clock* clock = installed.load();
  return clock != nullptr ? *clock : real_clock();
}

void set_process_clock(Clock* clock) { installed.store(clock); }
