// Front's timer thread driven by a clock that does not wait: every tick's
// work, counted over whole minutes.
#include "app/timer_tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/send_queue.h"
#include "log/debug_upload.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

// Each wait returns at once and moves time on; the wait after tick `ticks`
// sets the thread's cancel flag, as Front does on shutdown.
struct TickingClock : Clock {
  TickingClock(std::atomic<bool>& cancel, int ticks) : cancel_(cancel), ticks_(ticks) {}
  std::uint64_t monotonic_ms() override { return now_ms; }
  bool sleep_for(std::chrono::milliseconds d, const std::atomic<bool>* cancel) override {
    now_ms += static_cast<std::uint64_t>(d.count());
    if (++sleeps == ticks_ + 1) cancel_ = true;
    return cancel != nullptr && cancel->load();
  }
  std::uint64_t now_ms = 0;
  int sleeps = 0;

 private:
  std::atomic<bool>& cancel_;
  int ticks_;
};

struct Counts {
  int countdown = 0, busy = 0, heartbeat = 0, ageing = 0;
};

Counts run_ticks(int ticks) {
  Counts n;
  std::atomic<bool> cancel{false};
  TickingClock clock(cancel, ticks);
  ScopedClock in_use(clock);
  run_timer(cancel, TimerWork{[&] { ++n.countdown; }, [&] { ++n.busy; }, [&] { ++n.heartbeat; },
                              [&] { ++n.ageing; }});
  EXPECT_EQ(clock.now_ms, 1000u * static_cast<std::uint64_t>(ticks + 1));
  return n;
}

TEST(TimerTicks, HeartbeatEveryThirtyTicksAgeingEverySixty) {
  struct Case {
    int ticks;
    int heartbeats;  // the start heartbeat included
    int ageing;
  };
  const Case cases[] = {{1, 1, 0},  {30, 1, 0},  {31, 2, 0},  {60, 2, 0},
                        {61, 3, 1}, {120, 4, 1}, {121, 5, 2}, {181, 7, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("ticks " + std::to_string(c.ticks));
    const Counts n = run_ticks(c.ticks);
    EXPECT_EQ(n.countdown, c.ticks);
    EXPECT_EQ(n.busy, c.ticks);
    EXPECT_EQ(n.heartbeat, c.heartbeats);
    EXPECT_EQ(n.ageing, c.ageing);
  }
}

// The real work: heartbeats reach the send queue, and a debug-upload request
// ends after its 60 ticks unless it is renewed.
TEST(TimerTicks, RealWorkQueuesHeartbeatsAndEndsDebugUploads) {
  ScopedOverride topic(Heart_Beat_Topic, std::string("HB"));
  ScopedOverride queue(queue_data_list, {});
  ScopedOverride entries(g_log_entries, {});
  struct Case {
    int ticks;
    bool request_left;
    size_t heartbeats;
  };
  const Case cases[] = {{59, true, 2}, {60, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("ticks " + std::to_string(c.ticks));
    queue_data_list.clear();
    g_log_entries.clear();
    process_log_command("T1", "terminal", "DEBUG", "com");
    FakeConsoleSink console;
    std::atomic<bool> cancel{false};
    TickingClock clock(cancel, c.ticks);
    {
      ScopedClock in_use(clock);
      run_timer(cancel, timer_work());
    }
    EXPECT_EQ(g_log_entries.count(build_debug_key("T1", "terminal", 1)), c.request_left ? 1u : 0u);
    std::vector<queue_data_t> sent(queue_data_list.begin(), queue_data_list.end());
    ASSERT_EQ(sent.size(), c.heartbeats);
    for (const auto& item : sent) {
      EXPECT_EQ(item.strTopic, "HB");
      EXPECT_NE(item.strText.find("\"status\":\"1\""), std::string::npos) << item.strText;
    }
  }
}

}  // namespace
