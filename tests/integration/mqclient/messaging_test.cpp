// Producer and push consumer against the local broker.
#include "broker_fixture.h"

#include <map>

namespace rocketmq::test {
namespace {

using namespace std::chrono_literals;

// Four messages go out, three with TagA and one with TagB; the subscription "TagA || TagC" lets
// only the three TagA ones through, so the TagB message must never reach the listener.
TEST(Messaging, SendAndConsumeWithTagsAndKeys) {
  REQUIRE_BROKER();
  const std::string topic = uniqueName("MqcTags");
  createTopic(topic);
  // A new group starts at the end of each queue: the consumer first.
  RecordingListener listener;
  auto consumer = startConsumer(uniqueName("mqc_cg_tags"), topic, "TagA || TagC", &listener, "tags");
  auto producer = startProducer(uniqueName("mqc_pg_tags"));

  const std::string big(20000, 'b');  // compressed on the wire
  struct Sent {
    std::string tag, keys, body;
  };
  const Sent sent[] = {{"TagA", "k1", "plain"},
                       {"TagB", "k2", "other tag"},
                       {"TagA", "k3 k4", "\xe7\x94\xb5\xe8\x83\xbd\xe8\xb4\xa8\xe9\x87\x8f"},
                       {"TagA", "k5", big}};
  // Maps each body to the id the send reported, so each consumed message can be matched back to
  // its send by body.
  std::map<std::string, std::string> idByBody;
  for (const auto& s : sent) {
    MQMessage msg(topic, s.tag, s.keys, s.body);
    SendResult r = producer->send(msg, false);
    EXPECT_EQ(r.getSendStatus(), SEND_OK);
    // The reported id must be 32 characters long and equal to the UNIQ_KEY property that the send
    // set on msg itself.
    EXPECT_EQ(r.getMsgId().size(), 32u);
    EXPECT_EQ(r.getMsgId(), msg.getProperty("UNIQ_KEY"));
    EXPECT_EQ(r.getMessageQueue().getTopic(), topic);
    idByBody[s.body] = r.getMsgId();
  }

  ASSERT_TRUE(listener.waitFor(3, 30s));
  std::this_thread::sleep_for(2s);  // nothing else may arrive
  auto got = listener.received();
  // Exactly three after the 2 s pause: a fourth would mean the TagB message slipped past the tag
  // filter.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) {
    EXPECT_EQ(m.getTopic(), topic);
    EXPECT_EQ(m.getTags(), "TagA");
    EXPECT_EQ(m.getMsgId(), idByBody[m.getBody()]);
    EXPECT_EQ(m.getReconsumeTimes(), 0);
  }
  // A multiset comparison ignores the order in which the three arrive.
  EXPECT_EQ(listener.bodies(), (std::multiset<std::string>{"plain", sent[2].body, big}));
  for (const auto& m : got) {
    if (m.getBody() == "plain") {
      EXPECT_EQ(m.getKeys(), "k1");
    }
  }
  consumer->shutdown();
  producer->shutdown();
}

// Each case must fail inside the client with an MQClientException whose text names the reason; a
// send that returns normally counts as a test failure.
TEST(Messaging, ProducerRejectsBadMessagesClearly) {
  REQUIRE_BROKER();
  auto producer = startProducer(uniqueName("mqc_pg_bad"));
  struct Case {
    const char* name;
    MQMessage msg;
    const char* expected;
  };
  // The oversized body is 128 * 1024 + 1 = 131073 bytes, one byte past 128 KiB; the two body cases
  // use fresh topic names, so the topic is not what fails them.
  Case cases[] = {
      {"empty body", MQMessage(uniqueName("MqcBad"), "T", ""), "body is empty"},
      {"oversized body", MQMessage(uniqueName("MqcBad"), "T", std::string(128 * 1024 + 1, 'x')), "over the limit"},
      {"empty topic", MQMessage("", "T", "x"), "topic is empty"},
      {"illegal topic", MQMessage("bad topic!", "T", "x"), "illegal characters"},
  };
  for (auto& c : cases) {
    try {
      producer->send(c.msg);
      ADD_FAILURE() << c.name << ": sent";
    } catch (const MQClientException& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // A producer that was never started must also refuse to send rather than return.
  DefaultMQProducer notStarted("mqc_never");
  MQMessage m("T", "x");
  EXPECT_THROW(notStarted.send(m), MQClientException);
}

TEST(Messaging, ReconsumeLaterAndExceptionsBringTheMessagesBack) {
  REQUIRE_BROKER();
  const std::string topic = uniqueName("MqcRetry");
  createTopic(topic);
  auto producer = startProducer(uniqueName("mqc_pg_retry"));
  // First delivery: "later" asks for redelivery and "throw" throws; both are
  // accepted on their second delivery.
  RecordingListener listener([](const MQMessageExt& m) -> ConsumeStatus {
    // Any redelivery is accepted, so each returned message is delivered at most twice and the
    // expected counts stay fixed.
    if (m.getReconsumeTimes() > 0) return CONSUME_SUCCESS;
    if (m.getBody() == "throw") throw std::runtime_error("listener failure");
    return m.getBody() == "later" ? RECONSUME_LATER : CONSUME_SUCCESS;
  });
  auto consumer = startConsumer(uniqueName("mqc_cg_retry"), topic, "*", &listener, "retry");
  for (const char* body : {"ok", "later", "throw"}) {
    MQMessage msg(topic, "TagR", "key-" + std::string(body), body);
    producer->send(msg);
  }
  // The broker holds the returned messages about 10 s before redelivering.
  // "ok" once, "later" twice, "throw" once (its first call threw before the
  // listener recorded it).
  ASSERT_TRUE(listener.waitFor(4, 90s)) << listener.received().size() << " deliveries";
  std::this_thread::sleep_for(2s);
  // Collects the reconsume counts per body in the order received; "later" must show {0, 1} and
  // "ok" a single 0.
  std::map<std::string, std::vector<int>> deliveries;
  for (const auto& m : listener.received()) {
    deliveries[m.getBody()].push_back(m.getReconsumeTimes());
    EXPECT_EQ(m.getTopic(), topic) << "a redelivered message shows its original topic";
    EXPECT_EQ(m.getTags(), "TagR");
    EXPECT_EQ(m.getKeys(), "key-" + m.getBody());
  }
  EXPECT_EQ(deliveries["ok"], (std::vector<int>{0}));
  EXPECT_EQ(deliveries["later"], (std::vector<int>{0, 1}));
  EXPECT_EQ(deliveries["throw"], (std::vector<int>{1}));
  consumer->shutdown();
  producer->shutdown();
}

// Two consumers in one group on a four-queue topic must split the queues two and two, with no
// queue read by both.
TEST(Messaging, SecondConsumerTakesHalfTheQueues) {
  REQUIRE_BROKER();
  const std::string topic = uniqueName("MqcShare");
  const std::string group = uniqueName("mqc_cg_share");
  createTopic(topic, 4);
  auto producer = startProducer(uniqueName("mqc_pg_share"));
  RecordingListener first, second;
  auto a = startConsumer(group, topic, "*", &first, "share_a");
  auto b = startConsumer(group, topic, "*", &second, "share_b");
  // The broker tells the first consumer about the second at once; give the
  // rebalance a moment.
  std::this_thread::sleep_for(5s);
  const int count = 40;
  for (int i = 0; i < count; ++i) {
    MQMessage msg(topic, "S", "m" + std::to_string(i));
    producer->send(msg);
  }
  // Polls every 100 ms for at most 300 rounds, about 30 s, and stops early once all 40 messages
  // have arrived.
  for (int i = 0; i < 300 && first.received().size() + second.received().size() < count; ++i)
    std::this_thread::sleep_for(100ms);
  std::set<int> qa, qb;
  for (const auto& m : first.received()) qa.insert(m.getQueueId());
  for (const auto& m : second.received()) qb.insert(m.getQueueId());
  EXPECT_EQ(first.received().size() + second.received().size(), static_cast<size_t>(count));
  EXPECT_EQ(qa.size(), 2u);
  EXPECT_EQ(qb.size(), 2u);
  // Each queue one consumer reads must be absent from the other's set; together with the two size
  // checks this proves an even, disjoint split.
  for (int q : qa) EXPECT_EQ(qb.count(q), 0u) << "queue " << q << " consumed by both";
  b->shutdown();
  a->shutdown();
  producer->shutdown();
}

// What a topic held before a group's first start is not for the group,
// however young the topic: the broker, asked for the offset of a group it
// does not know, would answer 0 while the queue's first message is still in
// memory.
TEST(Messaging, ANewGroupStartsAtTheEndOfEachQueue) {
  REQUIRE_BROKER();
  const std::string topic = uniqueName("MqcNewGroup");
  createTopic(topic, 4);
  auto producer = startProducer(uniqueName("mqc_pg_newgroup"));
  auto sendBodies = [&](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      MQMessage msg(topic, "N", prefix + std::to_string(i));
      producer->send(msg);
    }
  };
  sendBodies("old", 8);  // two on each queue
  RecordingListener listener;
  auto consumer = startConsumer(uniqueName("mqc_cg_newgroup"), topic, "*", &listener, "newgroup");
  // Only these eight may arrive; the eight "old" ones sent before the group first started must be
  // skipped, even though the broker still holds them.
  sendBodies("new", 8);
  ASSERT_TRUE(listener.waitFor(8, 30s)) << listener.received().size();
  std::this_thread::sleep_for(3s);  // nothing else may arrive
  std::multiset<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.insert("new" + std::to_string(i));
  // The expected multiset holds "new0" to "new7" and no "old" body, so any replay from the start
  // of a queue fails here.
  EXPECT_EQ(listener.bodies(), expected);
  consumer->shutdown();
  producer->shutdown();
}

TEST(Messaging, RestartedConsumerResumesAtItsCommittedOffset) {
  REQUIRE_BROKER();
  const std::string topic = uniqueName("MqcResume");
  const std::string group = uniqueName("mqc_cg_resume");
  createTopic(topic);
  auto producer = startProducer(uniqueName("mqc_pg_resume"));
  auto sendBodies = [&](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      MQMessage msg(topic, "R", prefix + std::to_string(i));
      producer->send(msg);
    }
  };
  {
    RecordingListener listener;
    auto consumer = startConsumer(group, topic, "*", &listener, "resume_1");
    sendBodies("before", 6);
    ASSERT_TRUE(listener.waitFor(6, 30s));
    consumer->shutdown();  // commits the offsets
  }
  // These three are sent while no consumer of the group runs; the restarted consumer must receive
  // exactly them and none of the six "before" messages whose offsets were committed.
  sendBodies("while-down", 3);
  RecordingListener listener;
  auto consumer = startConsumer(group, topic, "*", &listener, "resume_2");
  ASSERT_TRUE(listener.waitFor(3, 30s));
  // The 3 s wait gives any replay of the six earlier messages time to show up before the bodies
  // are compared.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(listener.bodies(), (std::multiset<std::string>{"while-down0", "while-down1", "while-down2"}));
  consumer->shutdown();
  producer->shutdown();
}

}  // namespace
}  // namespace rocketmq::test
