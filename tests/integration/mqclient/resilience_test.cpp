// Producer and consumer across a restart of the broker.
#include "broker_fixture.h"

namespace rocketmq::test {
namespace {

using namespace std::chrono_literals;

TEST(Resilience, ProducerAndConsumerSurviveABrokerRestart) {
  REQUIRE_BROKER();
  const std::string script = toolPath("broker.sh");
  if (!std::filesystem::exists(script)) GTEST_SKIP() << script << " is missing";
  const std::string topic = uniqueName("MqcRestart");
  createTopic(topic);
  auto producer = startProducer(uniqueName("mqc_pg_restart"));
  RecordingListener listener;
  auto consumer = startConsumer(uniqueName("mqc_cg_restart"), topic, "*", &listener, "restart");
  MQMessage before(topic, "X", "before restart");
  producer->send(before);
  ASSERT_TRUE(listener.waitFor(1, 30s));

  auto result = runProcess({"bash", script, "restart-broker"});
  ASSERT_EQ(result.exitCode, 0) << result.output;

  // The first sends may meet the broker still registering; the producer's own
  // retries and a few rounds here cover that.
  bool sent = false;
  for (int i = 0; i < 20 && !sent; ++i) {
    try {
      MQMessage after(topic, "X", "after restart");
      sent = producer->send(after).getSendStatus() == SEND_OK;
    } catch (const MQException& e) {
      std::this_thread::sleep_for(1s);
    }
  }
  ASSERT_TRUE(sent);
  ASSERT_TRUE(listener.waitFor(2, 90s));
  auto bodies = listener.bodies();
  EXPECT_EQ(bodies.count("after restart"), 1u);
  consumer->shutdown();
  producer->shutdown();
}

// The platform may create a topic after the consumer started: the consumer
// finds it at its next route refresh (every 30 s) and takes it up, from the
// end of each queue as a new group does; a message sent every second shows
// when.
TEST(Resilience, ConsumerTakesUpATopicCreatedAfterItStarted) {
  REQUIRE_BROKER();
  const std::string topic = uniqueName("MqcLate");
  RecordingListener listener;
  auto consumer = startConsumer(uniqueName("mqc_cg_late"), topic, "*", &listener, "late");
  createTopic(topic);
  auto producer = startProducer(uniqueName("mqc_pg_late"));
  const auto deadline = std::chrono::steady_clock::now() + 75s;
  for (int i = 0; listener.received().empty() && std::chrono::steady_clock::now() < deadline; ++i) {
    MQMessage msg(topic, "L", "late topic " + std::to_string(i));
    producer->send(msg);
    listener.waitFor(1, 1s);
  }
  ASSERT_FALSE(listener.received().empty());
  EXPECT_EQ(listener.received().front().getBody().rfind("late topic ", 0), 0u);
  consumer->shutdown();
  producer->shutdown();
}

}  // namespace
}  // namespace rocketmq::test
