/*
 * Tests RocketMQConsumer's routing without starting it, by calling an InternalListener over the
 * consumer directly. Messages go to the callback registered last for their topic and tag. A tag
 * with no callback is logged and counted as consumed. RECONSUME_LATER stops the rest of the batch.
 * Across four threads, no two callbacks ever ran at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mq/rocketmq_consumer.h"
#include "mq_message.h"
#include "support/fake_console.h"

using rocketmq::CONSUME_SUCCESS;
using rocketmq::MQMessageExt;
using rocketmq::RECONSUME_LATER;
using rocketmq::RocketMQConsumer;

// The consumer is never started: the listener is driven directly.
TEST(RocketMQConsumer, RoutesLatestCallbackStopsOnRedeliveryAndReportsUnknownKeys) {
  // The sink is made before the consumer's scope, so it also captures the consumer's message when
  // the consumer is destroyed.
  FakeConsoleSink console;
  {
    RocketMQConsumer consumer("unit_consumer_group", "127.0.0.1:1");
    std::vector<std::string> calls;
    consumer.subscribe("T", "a", [&](const MQMessageExt& m) {
      calls.push_back("old/" + m.getBody());
      return CONSUME_SUCCESS;
    });
    // The same key again replaces the callback.
    consumer.subscribe("T", "a", [&](const MQMessageExt& m) {
      calls.push_back("a/" + m.getBody());
      return m.getBody() == "later" ? RECONSUME_LATER : CONSUME_SUCCESS;
    });
    RocketMQConsumer::InternalListener listener(&consumer);

    // "1" goes to the replacing callback, and "zz" has no callback, yet the batch as a whole still
    // succeeds.
    EXPECT_EQ(listener.consumeMessage({mq_message("T", "a", "1"), mq_message("T", "zz", "2")}), CONSUME_SUCCESS);
    // "later" asks for redelivery, so "never" is not handed to the callback.
    EXPECT_EQ(listener.consumeMessage({mq_message("T", "a", "later"), mq_message("T", "a", "never")}), RECONSUME_LATER);
    EXPECT_EQ(calls, (std::vector<std::string>{"a/1", "a/later"}));
  }
  const std::string out = console.out();
  EXPECT_NE(out.find("[RocketMQConsumer] 已订阅 Topic: T, Tag 表达式: a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[RocketMQConsumer] No callback registered for topic=T, tags=zz. 消息将视为已消费。\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[RocketMQConsumer] Consumer 销毁完毕。\n"), std::string::npos) << out;
}

// Four threads make ten calls each, and every callback sleeps 2 ms to widen any overlap. A peak of
// 1 inside at once shows the calls were run one at a time.
TEST(RocketMQConsumer, CallbacksRunOneAtATime) {
  FakeConsoleSink console;
  {
    RocketMQConsumer consumer("unit_consumer_group", "127.0.0.1:1");
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    consumer.subscribe("T", "a", [&](const MQMessageExt&) {
      const int now = ++inside;
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
      return CONSUME_SUCCESS;
    });
    RocketMQConsumer::InternalListener listener(&consumer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) listener.consumeMessage({mq_message("T", "a", "x")});
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(most.load(), 1);
  }
}
