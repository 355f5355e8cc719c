// The clock's cancellable sleep: it lasts its whole time unless its flag is
// set; it ends at once when the sleepers are woken, and within about a
// second when they are not.
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono;

TEST(ClockSleep, EndsEarlyOnlyWhenCancelledAndWoken) {
  Clock& clock = real_clock();
  std::atomic<bool> cancel{false};

  auto t0 = steady_clock::now();
  EXPECT_FALSE(clock.sleep_for(milliseconds(60), &cancel));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(55));

  // Another flag's wake-up does not end this sleep.
  std::atomic<bool> other{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(20));
    other = true;
    wake_sleepers();
    std::this_thread::sleep_for(milliseconds(80));
    cancel = true;
    wake_sleepers();
  });
  t0 = steady_clock::now();
  EXPECT_TRUE(clock.sleep_for(seconds(30), &cancel));
  const auto slept = steady_clock::now() - t0;
  waker.join();
  EXPECT_GE(slept, milliseconds(90));
  EXPECT_LT(slept, seconds(10));

  // A flag set before the sleep ends it before it starts.
  EXPECT_TRUE(clock.sleep_for(seconds(30), &cancel));

  // A flag set without a wake-up is still seen.
  std::atomic<bool> quiet{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    quiet = true;
  });
  t0 = steady_clock::now();
  EXPECT_TRUE(clock.sleep_for(seconds(30), &quiet));
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  setter.join();
}

}  // namespace
