#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/send_queue.h"

namespace {

queue_data_t msg(const std::string& topic, size_t size, char fill) {
  queue_data_t item;
  item.strTopic = topic;
  item.strText = std::string(size, fill);
  return item;
}

std::string bodies(const std::list<queue_data_t>& queue) {
  std::string out;
  for (const auto& item : queue) out += item.strText.substr(0, 1);
  return out;
}

}  // namespace

TEST(SendBacklogBound, OldestQueuedMessagesGoWhenAnAppendWouldPassTheBound) {
  std::list<queue_data_t> queue;
  SendBacklog backlog(queue, 100);
  for (char c : std::string("abcd")) backlog.append(msg("T", 25, c));
  EXPECT_EQ(backlog.bytes(), 100u);
  EXPECT_EQ(backlog.take_dropped(), 0u);

  backlog.append(msg("T", 30, 'e'));  // 130 > 100: a and b go
  EXPECT_EQ(bodies(queue), "cde");
  EXPECT_EQ(backlog.bytes(), 80u);
  EXPECT_EQ(backlog.take_dropped(), 2u);
  EXPECT_EQ(backlog.take_dropped(), 0u);  // counted once

  backlog.append(msg("T", 101, 'f'));  // larger than the bound itself
  EXPECT_EQ(bodies(queue), "cde");
  EXPECT_EQ(backlog.take_dropped(), 1u);
}

TEST(SendBacklogBound, RetryListCountsTowardsTheBoundAndLosesItsOldestFirst) {
  std::list<queue_data_t> queue;
  SendBacklog backlog(queue, 100);
  for (char c : std::string("abcd")) backlog.append(msg(c == 'b' ? "U" : "T", 20, c));
  // The producer takes a (T) and b (U); both fail and wait in their lists.
  for (int i = 0; i < 2; ++i) {
    queue_data_t taken;
    ASSERT_TRUE(backlog.take_queued(taken));
    const std::string topic = taken.strTopic;
    backlog.hold(topic, send_retry_item{std::move(taken), "key", backlog.next_seq(), SendLane::data, {}}, false);
  }
  EXPECT_EQ(backlog.held_count(), 2u);
  EXPECT_EQ(backlog.bytes(), 80u);

  backlog.append(msg("T", 50, 'e'));  // 130: a (oldest, held) and b (held) go
  EXPECT_EQ(backlog.held_count(), 0u);
  EXPECT_EQ(bodies(queue), "cde");
  EXPECT_EQ(backlog.bytes(), 90u);
  EXPECT_EQ(backlog.take_dropped(), 2u);

  // A failed message put back at the front of its list is held again.
  queue_data_t c;
  ASSERT_TRUE(backlog.take_queued(c));
  backlog.hold("T", send_retry_item{std::move(c), "k", backlog.next_seq(), SendLane::data, {}}, true);
  send_retry_item back;
  ASSERT_TRUE(backlog.take_held("T", back));
  EXPECT_EQ(back.item.strText[0], 'c');
  EXPECT_EQ(back.unique_key, "k");
  EXPECT_FALSE(backlog.take_held("T", back));
}

TEST(SendBacklogBound, EnqueueSendAppendsToTheProcessQueue) {
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    queue_data_list.clear();
  }
  enqueue_send(msg("HISDATA", 3, 'x'));
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  ASSERT_EQ(queue_data_list.size(), 1u);
  EXPECT_EQ(queue_data_list.front().strTopic, "HISDATA");
  EXPECT_EQ(send_backlog.bytes(), 3u);
  queue_data_list.clear();
}

// The producer's idle wait: it ends for a message (only once the process
// sends), a wake-up or the time limit, and a wake-up given before the wait
// is not lost.
TEST(SendWork, WaitEndsForAMessageAWakeUpOrItsTime) {
  using namespace std::chrono;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    queue_data_list.clear();
  }
  const std::atomic<bool> not_cancelled{false};
  const std::atomic<int> sending{1};
  const std::atomic<int> not_sending{0};
  const auto ms_from_now = [](int ms) { return process_clock().monotonic_ms() + static_cast<std::uint64_t>(ms); };

  wait_for_send_work(ms_from_now(0), not_cancelled, sending);  // forgets an earlier test's wake-up
  auto t0 = steady_clock::now();
  EXPECT_FALSE(wait_for_send_work(ms_from_now(50), not_cancelled, sending));  // nothing: its time
  EXPECT_GE(steady_clock::now() - t0, milliseconds(45));

  wake_send_queue();  // before the wait
  EXPECT_TRUE(wait_for_send_work(ms_from_now(10000), not_cancelled, sending));

  std::thread writer([] {
    std::this_thread::sleep_for(milliseconds(30));
    enqueue_send(msg("HISDATA", 3, 'x'));
  });
  t0 = steady_clock::now();
  EXPECT_TRUE(wait_for_send_work(std::nullopt, not_cancelled, sending));
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  writer.join();

  // A message waits while the process does not send yet; a cancel ends it.
  EXPECT_FALSE(wait_for_send_work(ms_from_now(30), not_cancelled, not_sending));
  const std::atomic<bool> cancelled{true};
  EXPECT_TRUE(wait_for_send_work(std::nullopt, cancelled, not_sending));

  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  queue_data_list.clear();
}
