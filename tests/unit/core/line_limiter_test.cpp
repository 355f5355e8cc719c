#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/line_limiter.h"
#include "support/scoped_override.h"

namespace {

class ManualClock : public Clock {
 public:
  std::uint64_t monotonic_ms() override { return now; }
  std::uint64_t now = 5000000;
};

struct Burst {
  std::uint64_t after_ms;          // clock moved forward before the burst
  int lines;                       // lines offered in it
  int written;                     // lines let through
  std::uint64_t told_first;        // left-out count handed back with its first line
};

using Counts = std::vector<std::pair<std::string, std::uint64_t>>;

// Limit 4 lines per 1000 ms, one source, bursts one after the other.
TEST(LineLimiter, BurstsAgainstTheWindow) {
  const struct {
    const char* name;
    std::vector<Burst> bursts;
  } cases[] = {
      {"below the limit everything passes", {{0, 3, 3, 0}, {999, 1, 1, 0}, {1, 4, 4, 0}}},
      {"over the limit the rest is counted", {{0, 10, 4, 0}, {1000, 1, 1, 6}}},
      {"a count is handed back once", {{0, 5, 4, 0}, {1000, 5, 4, 1}, {1000, 2, 2, 1}, {1000, 1, 1, 0}}},
      {"the window runs from its first line", {{0, 4, 4, 0}, {999, 2, 0, 0}, {1, 3, 3, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ScopedClock use(clock);
    LineLimiter limiter(4, 1000);
    for (const Burst& b : c.bursts) {
      clock.now += b.after_ms;
      int written = 0;
      for (int i = 0; i < b.lines; ++i) {
        const LineLimiter::Verdict v = limiter.admit("T1");
        written += v.write ? 1 : 0;
        EXPECT_EQ(v.left_out, i == 0 ? b.told_first : 0u) << "line " << i;
      }
      EXPECT_EQ(written, b.written);
    }
  }
}

TEST(LineLimiter, SourcesAreCountedApartAndAQuietSourceIsToldByTheTimer) {
  ManualClock clock;
  ScopedClock use(clock);
  LineLimiter limiter(2, 1000);
  for (int i = 0; i < 7; ++i) limiter.admit("flood");
  EXPECT_TRUE(limiter.admit("calm").write);
  EXPECT_TRUE(limiter.admit("calm").write);

  clock.now += 999;
  EXPECT_EQ(limiter.take_left_out(), Counts{});   // the window has not ended
  clock.now += 1;
  EXPECT_EQ(limiter.take_left_out(), (Counts{{"flood", 5}}));
  EXPECT_EQ(limiter.take_left_out(), Counts{});   // told once
  // The report started a new window: the source has its full share again.
  EXPECT_TRUE(limiter.admit("flood").write);
  EXPECT_EQ(limiter.admit("flood").left_out, 0u);
  EXPECT_FALSE(limiter.admit("flood").write);

  limiter.forget("flood");
  clock.now += 5000;
  EXPECT_EQ(limiter.take_left_out(), Counts{});   // a forgotten source is not told
  const LineLimiter::Verdict again = limiter.admit("flood");
  EXPECT_TRUE(again.write);
  EXPECT_EQ(again.left_out, 0u);
}

}  // namespace
