// The producer and consumer wrappers against the local broker.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "integration/mqclient/broker_fixture.h"
#include "mq/rocketmq_consumer.h"
#include "mq/rocketmq_producer.h"
#include "support/fake_console.h"

namespace {

using namespace std::chrono_literals;
using rocketmq::test::createTopic;
using rocketmq::test::namesrv;
using rocketmq::test::uniqueName;

// What the consumer's callbacks saw, with a wait for a count.
struct Inbox {
  // Guards got and is the mutex the condition variable waits with; tests lock it themselves before
  // reading got.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<rocketmq::MQMessageExt> got;

  // The returned callback captures this, so the Inbox must outlive the consumer; each test
  // declares it first, so it is destroyed last.
  rocketmq::MessageCallback callback() {
    return [this](const rocketmq::MQMessageExt& m) {
      std::lock_guard<std::mutex> lock(mutex);
      got.push_back(m);
      cv.notify_all();
      return rocketmq::CONSUME_SUCCESS;
    };
  }
  // Returns false if fewer than n messages arrived within limit; the predicate is checked under
  // the lock, so a spurious wake-up cannot end the wait early.
  bool wait_for(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
};

class Wrappers : public ::testing::Test {
 protected:
  // Tests skip when no name server is set, and the producer and consumer credentials and channel
  // are cleared so the wrappers run with none, like the unsigned topic creation.
  void SetUp() override {
    REQUIRE_BROKER();
    G_MQPRODUCER_ACCESSKEY.clear();
    G_MQPRODUCER_SECRETKEY.clear();
    G_MQCONSUMER_ACCESSKEY.clear();
    G_MQCONSUMER_SECRETKEY.clear();
    G_MQCONSUMER_CHANNEL.clear();
  }
};

TEST_F(Wrappers, PublishedMessagesCarryTagsAndKeysAndReachTheirCallback) {
  const std::string topic = uniqueName("WrapTags");
  createTopic(topic);
  Inbox inbox;
  rocketmq::RocketMQConsumer consumer(uniqueName("wrap_cg_tags"), namesrv());
  consumer.subscribe(topic, "cmd", inbox.callback());
  consumer.start();

  rocketmq::RocketMQProducer producer(uniqueName("wrap_pg_tags"), namesrv());
  FakeConsoleSink console;
  producer.sendMessage("other", topic, "not-cmd", "k0");  // filtered out by the broker
  producer.sendMessage("{\"a\":\"电\"}", topic, "cmd", "k1");
  // Read after both sends, so the captured output holds both send reports.
  const std::string out = console.out();
  EXPECT_NE(out.find("[RocketMQProducer] 消息发送成功. Topic=" + topic + ", MsgID="), std::string::npos) << out;
  EXPECT_NE(out.find(", Status=0\n"), std::string::npos) << out;

  ASSERT_TRUE(inbox.wait_for(1, 60s));
  // The extra second gives a wrongly delivered "not-cmd" message time to arrive before the count
  // is checked.
  std::this_thread::sleep_for(1s);
  std::lock_guard<std::mutex> lock(inbox.mutex);
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].getBody(), "{\"a\":\"电\"}");
  EXPECT_EQ(inbox.got[0].getTags(), "cmd");
  EXPECT_EQ(inbox.got[0].getKeys(), "k1");
  consumer.shutdown();
}

TEST_F(Wrappers, OrderlySendsTakeTheQueuesInTurn) {
  const std::string topic = uniqueName("WrapOrderly");
  createTopic(topic, 4);
  Inbox inbox;
  rocketmq::RocketMQConsumer consumer(uniqueName("wrap_cg_orderly"), namesrv());
  consumer.subscribe(topic, "o", inbox.callback());
  consumer.start();

  rocketmq::RocketMQProducer producer(uniqueName("wrap_pg_orderly"), namesrv());
  FakeConsoleSink console;
  // Eight sends over four queues: taking the queues in turn puts exactly two on each.
  for (int i = 0; i < 8; ++i) producer.sendMessageOrderly("m" + std::to_string(i), topic, "o", "k");
  const std::string out = console.out();
  EXPECT_NE(out.find("[RocketMQProducer] 顺序消息发送成功. Topic=" + topic), std::string::npos) << out;

  ASSERT_TRUE(inbox.wait_for(8, 60s));
  std::lock_guard<std::mutex> lock(inbox.mutex);
  std::map<int, int> per_queue;
  for (const auto& m : inbox.got) {
    ++per_queue[m.getQueueId()];
    // Bodies are "m" plus the index, so "m5" gives 5, expected on queue 5 % 4 = 1.
    const int n = std::stoi(m.getBody().substr(1));
    // Message i went to queue i mod 4.
    EXPECT_EQ(m.getQueueId(), n % 4) << m.getBody();
  }
  EXPECT_EQ(per_queue, (std::map<int, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  consumer.shutdown();
}

}  // namespace
