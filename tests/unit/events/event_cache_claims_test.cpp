// The posters' claims: one post per terminal at a time, oldest first; a
// refused report is handed out again before its terminal's next; a report
// made while an older one of its event is posted waits for that post; the
// pause after refusals in a row.
#include "events/event_cache_claims.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event_cache.h"

namespace {

// A cache of its own, no worker and no disk: reports are written "here"
// and said to be kept at once, so each is ready for a poster.
class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.bind("/nonexistent/qvvr/", "/nonexistent/bad/", "velmoraproc_0");
    cache_.clear();
    cache_.begin_run();
  }

  std::uint64_t make(const std::string& event, std::size_t size = 10) {
    auto report = std::make_shared<QvvrReport>();
    report->event = event;
    report->text = std::string(size, 'x');
    const QvvrAdded added = cache_.add(report, QvvrAdd::WriteHere);
    cache_.written(event, added.seq, /*ok=*/true, /*in_place=*/false, "");
    return added.seq;
  }

  // The events of every job handed out now, in order, claims held.
  std::vector<QvvrPostJob> take_all() {
    std::vector<QvvrPostJob> jobs;
    while (std::optional<QvvrPostJob> job = cache_.next_job(false)) jobs.push_back(*job);
    return jobs;
  }

  static std::vector<std::string> events(const std::vector<QvvrPostJob>& jobs) {
    std::vector<std::string> out;
    for (const QvvrPostJob& j : jobs) out.push_back(j.event);
    return out;
  }

  void finish(const QvvrPostJob& job, bool delivered) {
    cache_.post_done(job, delivered);
    cache_.end_job();
  }

  QvvrCache cache_;
};

TEST_F(Claims, ATerminalsNextReportWaitsWhileItsFirstIsClaimedAndARefusedOneComesAgainFirst) {
  make("A-1-1-1");
  make("B-1-1-1");
  make("A-1-2-1");
  std::vector<QvvrPostJob> jobs = take_all();
  ASSERT_EQ(events(jobs), (std::vector<std::string>{"A-1-1-1", "B-1-1-1"}));  // never A's second alongside

  finish(jobs[0], /*delivered=*/false);
  std::vector<QvvrPostJob> again = take_all();
  ASSERT_EQ(events(again), std::vector<std::string>{"A-1-1-1"});
  EXPECT_FALSE(again[0].first_attempt);

  finish(again[0], /*delivered=*/true);
  finish(jobs[1], /*delivered=*/true);
  std::vector<QvvrPostJob> last = take_all();
  ASSERT_EQ(events(last), std::vector<std::string>{"A-1-2-1"});
  EXPECT_TRUE(last[0].first_attempt);
  finish(last[0], /*delivered=*/true);
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_TRUE(cache_.wait_settled(std::chrono::milliseconds(0)));
}

TEST_F(Claims, ANewerReportOfAnEventBeingPostedWaitsForThatPostAndOutlivesIt) {
  make("A-1-1-1");
  std::vector<QvvrPostJob> jobs = take_all();
  ASSERT_EQ(jobs.size(), 1u);
  const std::uint64_t newer = make("A-1-1-1");
  EXPECT_TRUE(take_all().empty());  // the older post is under way

  finish(jobs[0], /*delivered=*/true);  // the service took the older one
  std::vector<QvvrPostJob> next = take_all();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].seq, newer);
  finish(next[0], /*delivered=*/true);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(Claims, TheBoundNeverDropsAReportBeingPosted) {
  constexpr std::size_t kMiB = 1 << 20;
  make("A-1-1-1", kMiB);
  std::vector<QvvrPostJob> posting = take_all();
  ASSERT_EQ(posting.size(), 1u);
  for (int i = 2; i <= 11; ++i) make("A-1-" + std::to_string(i) + "-1", kMiB);
  EXPECT_EQ(cache_.dropped(), 1u);
  finish(posting[0], /*delivered=*/true);  // its outcome still finds it
  EXPECT_EQ(cache_.size(), 9u);
  // The one dropped was the oldest not being posted.
  std::vector<QvvrPostJob> next = take_all();
  ASSERT_EQ(events(next), std::vector<std::string>{"A-1-3-1"});
  cache_.unclaim(next[0]);
}

TEST(QvvrClaimsPause, RefusalsInARowPauseDoublingToTheCapAndADeliveryEndsIt) {
  QvvrClaims claims;
  std::uint64_t now = 1000;
  EXPECT_EQ(claims.refused(now), 0u);
  EXPECT_EQ(claims.refused(now), 0u);
  claims.delivered();  // one refusal between successes never pauses
  EXPECT_EQ(claims.refused(now), 0u);
  EXPECT_EQ(claims.refused(now), 0u);
  std::vector<std::uint64_t> pauses;
  for (int i = 0; i < 7; ++i) {
    const std::uint64_t pause = claims.refused(now);
    pauses.push_back(pause);
    EXPECT_TRUE(claims.paused(now));
    EXPECT_EQ(claims.refused(now + 1), 0u);  // under way when it began: no longer
    now = claims.pause_ends_ms();
    EXPECT_FALSE(claims.paused(now));
  }
  EXPECT_EQ(pauses, (std::vector<std::uint64_t>{30000, 60000, 120000, 240000, 480000, 600000, 600000}));
  claims.delivered();
  EXPECT_FALSE(claims.paused(now));
  EXPECT_EQ(claims.refused(now), 0u);
}

}  // namespace
