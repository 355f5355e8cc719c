// The orderly stop's bounded steps: each is waited for until its deadline on
// the process clock, and what became of it is told to the caller and said.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/bounded_step.h"
#include "core/clock.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

using std::chrono::milliseconds;

// Reads the same process clock that run_step_within counts deadlines on, so elapsed time and
// deadlines share one scale.
std::uint64_t now_ms() { return process_clock().monotonic_ms(); }

// One row per way a step can end: its deadline offset, how long and whether it throws, and what
// the caller and the error stream must see.
struct StepCase {
  const char* name;
  std::int64_t deadline_from_now_ms;  // negative: already past
  milliseconds step_takes;
  bool step_throws;
  StepEnd expected;
  bool expect_started;
  const char* expected_line;  // on the error stream; "" for none
  // Upper bound on how long run_step_within may block; in Overruns the deadline is 150 ms away and
  // the step sleeps 1500 ms, yet the call must return within 1000 ms.
  std::uint64_t longest_wait_ms;
};

class BoundedStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(BoundedStep, EndsAsItsStepAndDeadlineSayAndWaitsNoLonger) {
  const StepCase& c = GetParam();
  FakeConsoleSink console;
  // An overrun step can still be running after the call returns; the lambda holds its own copy of
  // this shared pointer, so the flag outlives this frame.
  auto started = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t began = now_ms();
  // The negative offset is negated before the cast so the subtraction stays in range:
  // DeadlineAlreadyPast gives began - 1, already past when the step is offered.
  const std::uint64_t deadline =
      c.deadline_from_now_ms < 0 ? began - static_cast<std::uint64_t>(-c.deadline_from_now_ms)
                                 : began + static_cast<std::uint64_t>(c.deadline_from_now_ms);
  // The name passed here is the one the expected lines quote, as in "[stop] the step failed: disk
  // gone".
  const StepEnd end = run_step_within(
      "the step",
      [started, takes = c.step_takes, throws = c.step_throws] {
        started->store(true);
        std::this_thread::sleep_for(takes);
        if (throws) throw std::runtime_error("disk gone");
      },
      deadline);
  const std::uint64_t waited = now_ms() - began;
  EXPECT_EQ(end, c.expected);
  EXPECT_LE(waited, c.longest_wait_ms);
  // A step left behind has been started; one skipped never is, even later.
  if (c.expected == StepEnd::overran) {
    EXPECT_TRUE(started->load());
  }
  // A skipped step is watched for another 100 ms to show it is not launched late.
  if (!c.expect_started) {
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(started->load());
  }
  // An empty expected line means the error stream must stay empty; otherwise the line need only
  // appear somewhere in it.
  if (*c.expected_line == '\0') {
    EXPECT_EQ(console.err(), "");
  } else {
    EXPECT_NE(console.err().find(c.expected_line), std::string::npos) << console.err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedStep,
    ::testing::Values(
        StepCase{"EndsInTime", 2000, milliseconds(20), false, StepEnd::done, true, "", 1500},
        StepCase{"Overruns", 150, milliseconds(1500), false, StepEnd::overran, true,
                 "[stop] the step did not end in time; the stop goes on without it", 1000},
        StepCase{"DeadlineAlreadyPast", -1, milliseconds(0), false, StepEnd::skipped, false,
                 "[stop] the step skipped: the stop's time for it had passed", 50},
        StepCase{"Throws", 2000, milliseconds(0), true, StepEnd::failed, true, "[stop] the step failed: disk gone",
                 1500}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// ScopedClock installs the manual clock as the process clock for this scope; at 13'000 the
// deadline 12'500 is past and the time left is 0, not a wrapped unsigned value.
TEST(BoundedStepTime, TimeLeftIsCountedOnTheProcessClockAndNeverBelowZero) {
  class ManualClock : public Clock {
   public:
    std::uint64_t monotonic_ms() override { return now; }
    std::uint64_t now = 10'000;
  } clock;
  ScopedClock scoped(clock);
  EXPECT_EQ(time_left_until(12'500), milliseconds(2'500));
  clock.now = 13'000;
  EXPECT_EQ(time_left_until(12'500), milliseconds(0));
}

}  // namespace
