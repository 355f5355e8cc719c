/*
 * Tests the reply, heartbeat and connection-status builders. Each one serializes its fields to
 * JSON text and appends a queue_data_t, carrying a topic taken from a global, to queue_data_list
 * under queue_data_list_mutex. The fixture overrides the instance, the topics and
 * g_front_seg_index for each test. SetUp drains any items earlier tests left behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "mq/replies.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

class Replies : public ::testing::Test {
 protected:
  void SetUp() override { take(); }
  ScopedOverride<std::string> inst_{FRONT_INST, "F1"};
  ScopedOverride<std::string> reply_{Topic_Reply_Topic, "REPLY"};
  ScopedOverride<std::string> heartbeat_{Heart_Beat_Topic, "HB"};
  ScopedOverride<std::string> connect_{G_CONNECT_TOPIC, "CONN"};
  ScopedOverride<int> index_{g_front_seg_index};
  // Copies the queue and empties it under the lock, so each test sees only its own items.
  static std::vector<queue_data_t> take() {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    std::vector<queue_data_t> items(queue_data_list.begin(), queue_data_list.end());
    queue_data_list.clear();
    return items;
  }
};

TEST_F(Replies, MessagesAreCompactSortedAndUnescaped) {
  g_front_seg_index = 3;
  send_reply_to_queue("g1", "1", "收到补招指令");
  g_front_seg_index = 0;
  send_heartbeat_to_queue("1");
  connect_status_to_queue("T1", "2024-01-02 03:04:05", 1);
  auto items = take();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].strTopic, "REPLY");
  EXPECT_EQ(items[0].strText,
            R"({"frontType":"velmora","guid":"g1","nodeId":"F1","processNo":3,"result":"收到补招指令","step":"1"})");
  EXPECT_EQ(items[1].strTopic, "HB");
  EXPECT_EQ(items[1].strText, R"({"frontType":"velmora","nodeId":"F1","processNo":0,"status":"1"})");
  EXPECT_EQ(items[2].strTopic, "CONN");
  EXPECT_EQ(items[2].strText, R"({"date":"2024-01-02 03:04:05","id":"T1","status":1})");
  for (const auto& it : items) EXPECT_TRUE(it.mp_id.empty());
}

// nlohmann's dump throws on invalid UTF-8. Each function catches the error, prints it to stderr
// and queues nothing.
TEST_F(Replies, InvalidUtf8IsReportedAndNotQueued) {
  FakeConsoleSink console;
  send_reply_to_queue("g1", "1", std::string("bad \xFF byte"));
  send_heartbeat_to_queue(std::string("\xC3"));
  std::string err = console.err();
  EXPECT_NE(err.find("send_reply_to_queue exception: "), std::string::npos);
  EXPECT_NE(err.find("send_heartbeat_to_queue exception: "), std::string::npos);
  EXPECT_TRUE(take().empty());
}

// An empty topic is not refused; the item is queued with it.
TEST_F(Replies, EmptyTopicIsStillQueued) {
  Heart_Beat_Topic.clear();
  send_heartbeat_to_queue("1");
  auto items = take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].strTopic, "");
}

}  // namespace
