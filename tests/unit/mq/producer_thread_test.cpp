#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process_globals.h"
#include "core/send_queue.h"
#include "mq/producer_thread.h"
#include "support/scoped_override.h"

namespace {

// Every digit as 'D', so a time stamp can be compared by its shape.
std::string digits_masked(std::string s) {
  for (char& c : s) {
    if (c >= '0' && c <= '9') c = 'D';
  }
  return s;
}

class ProducerDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    queue_data_list.clear();
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    queue_data_list.clear();
  }
  ScopedOverride<std::atomic<int>> initialised_{INITFLAG, 0};

  static void enqueue(const std::string& topic, const std::string& text) {
    queue_data_t item;
    item.strTopic = topic;
    item.strText = text;
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    queue_data_list.push_back(item);
  }

  static size_t queued() {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    return queue_data_list.size();
  }

  std::vector<std::string> sent;
  std::function<void(queue_data_t&)> recorder = [this](queue_data_t& d) { sent.push_back(d.strText); };
};

}  // namespace

TEST_F(ProducerDrain, ItemsWaitUntilInitialisedThenLeaveOnePerPassInOrder) {
  enqueue("HISDATA", "a");
  enqueue("PLT", "b");
  enqueue("Heart", "c");
  uint32_t counter = 0;

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(publish_next_queued(counter, recorder));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(queued(), 3u);

  INITFLAG = 1;
  EXPECT_TRUE(publish_next_queued(counter, recorder));
  EXPECT_EQ(sent, (std::vector<std::string>{"a"}));
  EXPECT_EQ(queued(), 2u);
  EXPECT_TRUE(publish_next_queued(counter, recorder));
  EXPECT_TRUE(publish_next_queued(counter, recorder));
  EXPECT_FALSE(publish_next_queued(counter, recorder));
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(counter, 3u);
}

TEST_F(ProducerDrain, PrintsNumberedBeginAndEndLinesOnlyForTakenItems) {
  INITFLAG = 1;
  uint32_t counter = 41;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(publish_next_queued(counter, recorder));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  enqueue("PST", "x");
  testing::internal::CaptureStdout();
  publish_next_queued(counter, [](queue_data_t&) { std::printf("sending\n"); std::fflush(stdout); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(digits_masked(out),
            "BEGIN my_queue_send no.DD >>>> DDDD-DD-DD DD:DD:DD.DDD\n"
            "sending\n"
            "END   my_queue_send no.DD >>>> DDDD-DD-DD DD:DD:DD.DDD\n\n");
  EXPECT_NE(out.find("no.41 >>>> "), std::string::npos) << out;
  EXPECT_EQ(counter, 42u);
}

TEST_F(ProducerDrain, ConcurrentWritersEachPublishedOnceInArrivalOrderPerWriter) {
  INITFLAG = 1;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kPerWriter; ++i) enqueue("T", std::to_string(w) + ":" + std::to_string(i));
    });
  }
  uint32_t counter = 0;
  testing::internal::CaptureStdout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sent.size() < static_cast<size_t>(kWriters * kPerWriter) && std::chrono::steady_clock::now() < deadline) {
    if (!publish_next_queued(counter, recorder)) std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(sent.size(), static_cast<size_t>(kWriters * kPerWriter));
  std::vector<int> next(kWriters, 0);
  for (const auto& s : sent) {
    const int w = std::stoi(s.substr(0, s.find(':')));
    const int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_EQ(i, next[w]) << "writer " << w;
    next[w] = i + 1;
  }
}

TEST(SendStamp, FormatsLocalTimeWithMilliseconds) {
  // 2021-03-04 05:06:07.089 in the local zone of the test run.
  std::tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(89);
  EXPECT_EQ(format_send_stamp(when), "2021-03-04 05:06:07.089");
}
