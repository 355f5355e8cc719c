#include <gtest/gtest.h>

#include <string>

#include <rocketmq/MQClientException.h>

#include "core/config.h"
#include "mq/rocketmq_producer.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

// The producer's start looks nothing up on the network, so these run without
// a broker; the name server address is a closed loopback port.
class ProducerSetup : public ::testing::Test {
 protected:
  ScopedOverride<std::string> ipport_{G_MQPRODUCER_IPPORT, "127.0.0.1:1"};
  ScopedOverride<std::string> access_{G_MQPRODUCER_ACCESSKEY, ""};
  ScopedOverride<std::string> secret_{G_MQPRODUCER_SECRETKEY, ""};
  ScopedOverride<std::string> group_{G_ROCKETMQ_PRODUCER};
};

TEST_F(ProducerSetup, FailedStartLeavesNoProducerAndThrowsOn) {
  G_ROCKETMQ_PRODUCER.clear();  // refused by the client library
  rocketmq::RocketMQProducer* producer = nullptr;
  FakeConsoleSink console;
  EXPECT_THROW(InitializeProducer(producer), rocketmq::MQClientException);
  const std::string err = console.err();
  EXPECT_EQ(producer, nullptr);
  const auto first = err.find("[RocketMQProducer] 启动失败: ");
  const auto second = err.find("[InitializeProducer] Failed to initialize producer: ");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
}

TEST_F(ProducerSetup, StartedProducerIsKeptReportsFailedSendsAndShutsDown) {
  G_ROCKETMQ_PRODUCER = "unit_producer_group";
  rocketmq::RocketMQProducer* producer = nullptr;
  FakeConsoleSink console;
  InitializeProducer(producer);
  EXPECT_EQ(console.out(), "[RocketMQProducer] Producer 已启动。\n");
  ASSERT_NE(producer, nullptr);

  rocketmq::RocketMQProducer* const first = producer;
  InitializeProducer(producer);
  EXPECT_EQ(producer, first);

  // Refused before anything goes on the wire; reported, never thrown.
  console.clear();
  EXPECT_NO_THROW(producer->sendMessage("{}", "", "tag", "key"));
  EXPECT_NO_THROW(producer->sendMessageOrderly("{}", "bad topic!", "tag", "key"));
  const std::string err = console.err();
  EXPECT_EQ(err.rfind("[RocketMQProducer] 发送失败: ", 0), 0u) << err;
  EXPECT_NE(err.find("\n[RocketMQProducer] 顺序发送失败: "), std::string::npos) << err;

  // A send that fails (the name server does not answer) gives the body back
  // for the next attempt, above and below the size the client compresses.
  for (const std::size_t size : {std::size_t{2}, std::size_t{60000}}) {
    const std::string text(size, 'x');
    std::string body = text, unique_key;
    EXPECT_EQ(producer->sendMessageKeyed(body, "SomeTopic", "tag", "key", unique_key), SendOutcome::Retry);
    EXPECT_EQ(body, text) << size;
  }

  console.clear();
  delete producer;
  EXPECT_EQ(console.out(), "[RocketMQProducer] Producer 已关闭。\n");
}

TEST_F(ProducerSetup, NullProducerDropsTheMessage) {
  FakeConsoleSink console;
  std::string body = "{}";
  rocketmq_producer_send(nullptr, body, "topic");
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(console.err(), "[rocketmq_producer_send] producer 不可用，未初始化\n");
}
