// The orderly stop's deadlines count from the request on the process clock;
// a step whose deadline passed before its turn is not started, and the
// stop's line names it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "app/orderly_stop.h"
#include "core/clock.h"
#include "core/stop_request.h"
#include "support/fake_console.h"

namespace {

class ManualClock final : public Clock {
 public:
  std::uint64_t monotonic_ms() override { return now; }
  bool sleep_for(std::chrono::milliseconds d, const std::atomic<bool>*) override {
    now += static_cast<std::uint64_t>(d.count());
    return false;
  }
  std::uint64_t now = 100'000;
};

// In a process of its own: the stop is asked for at 100 s and the main
// thread gets to it 5 s later. Each step notes its deadline on stderr, and
// the last one what the console got.
[[noreturn]] void stop_that_starts_late() {
  static ManualClock clock;
  set_process_clock(&clock);
  static FakeConsoleSink* console = new FakeConsoleSink;
  request_stop(0, "SIGTERM");
  clock.now += 5'000;
  StopPlan plan;
  plan.stop_device_side = [](std::uint64_t d) { std::fprintf(stderr, "device side until %llu\n", (unsigned long long)d); };
  plan.stop_workers = [](std::uint64_t d) {
    std::fprintf(stderr, "workers until %llu\n", (unsigned long long)d);
    clock.now += 1'500;  // they take their time
  };
  plan.before_exit = [] { std::fprintf(stderr, "before exit: %s\n", console->both().c_str()); };
  run_orderly_stop(plan);
}

TEST(OrderlyStopDeathTest, DeadlinesCountFromTheRequestAndAStepPastItsDeadlineIsSkippedAndNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_that_starts_late(), ::testing::ExitedWithCode(0),
              "^workers until 108000\n"
              "before exit: \\[stop\\] orderly stop \\(SIGTERM\\)\n"
              "\\[stop\\] stopped in 6\\.5 s \\(SIGTERM\\): [^\n]*; skipped for lack of time: the device side\n"
              "\\|\\[stop\\] the device side skipped: the stop's time for it had passed\n");
}

}  // namespace
