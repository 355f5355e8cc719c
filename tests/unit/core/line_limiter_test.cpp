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
    LineLimiter limiter(4, 1000, 64);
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
  LineLimiter limiter(2, 1000, 64);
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

// `n` names the limiter keeps in the same part as `first` (a limiter of one
// source per part forgets `first` for each of them).
std::vector<std::string> same_part(const std::string& first, int n) {
  std::vector<std::string> names{first};
  for (int i = 0; static_cast<int>(names.size()) < n; ++i) {
    const std::string name = "s" + std::to_string(i);
    LineLimiter probe(1, 1000, 16);
    probe.admit(first);
    probe.admit(name);
    if (probe.sources() == 1) names.push_back(name);
  }
  return names;
}

// Sources from outside come and go: the limiter remembers a bounded number,
// forgetting the one heard from least recently, and a forgotten source's
// count of lines left out is handed back, not lost.
TEST(LineLimiter, RemembersABoundedNumberOfSources) {
  ManualClock clock;
  ScopedClock use(clock);
  LineLimiter many(1, 1000, 32);
  for (int i = 0; i < 10000; ++i) many.admit("unknown-" + std::to_string(i));
  EXPECT_LE(many.sources(), 32u);

  const std::vector<std::string> part = same_part("flood", 3);
  LineLimiter lru(1, 1000, 32);   // two sources per part
  lru.admit("flood");
  EXPECT_FALSE(lru.admit("flood").write);
  EXPECT_FALSE(lru.admit(part[1]).forgotten_left_out);
  // The flood is heard from again, so the third source of its part makes
  // the second one go, not the flood.
  EXPECT_FALSE(lru.admit("flood").write);
  LineLimiter::Verdict v = lru.admit(part[2]);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(v.forgotten_left_out, 0u);   // the second had nothing left out
  // Now the flood is the least recent: it goes, and its count comes back.
  v = lru.admit(part[1]);
  EXPECT_EQ(v.forgotten, "flood");
  EXPECT_EQ(v.forgotten_left_out, 2u);
  clock.now += 1000;
  EXPECT_EQ(lru.take_left_out(), Counts{});   // told once, through the verdict
  const LineLimiter::Verdict back = lru.admit("flood");
  EXPECT_TRUE(back.write);
  EXPECT_EQ(back.left_out, 0u);
}

}  // namespace
