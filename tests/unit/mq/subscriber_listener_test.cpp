#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mq/subscriber_listener.h"
#include "mq_message.h"
#include "support/fake_console.h"

using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::MQMessageExt;
using rocketmq::RECONSUME_LATER;

namespace {

// Callbacks that record what they were given and answer from a script.
struct Recorder {
  std::vector<std::string> calls;
  std::map<std::string, ConsumeStatus> answers;  // body -> status; default success

  rocketmq::Subscription::CallbackT callback(const std::string& name) {
    return [this, name](const MQMessageExt& m) {
      calls.push_back(name + "/" + m.getBody());
      auto it = answers.find(m.getBody());
      return it == answers.end() ? CONSUME_SUCCESS : it->second;
    };
  }
};

}  // namespace

TEST(SubscriberListener, RoutesByTopicAndTagAndDropsUnknownKeys) {
  Recorder rec;
  rocketmq::SubscriberListener listener({{"F1_RT:rt", rec.callback("rt")}, {"F1_UD:ud", rec.callback("ud")}});
  FakeConsoleSink console;
  const ConsumeStatus status = listener.consumeMessage({
      mq_message("F1_UD", "ud", "1"),
      mq_message("F1_RT", "ud", "2"),  // tag of another command: no callback
      mq_message("F1_RT", "rt", "3"),
  });
  const std::string out = console.out();
  EXPECT_EQ(status, CONSUME_SUCCESS);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ud/1", "rt/3"}));
  EXPECT_EQ(out, "[SubscriberListener] No callback for topic=\"F1_RT\", tag=\"ud\". 默认丢弃并返回成功。\n");
}

TEST(SubscriberListener, RedeliveryRequestStopsTheBatch) {
  Recorder rec;
  rec.answers["second"] = RECONSUME_LATER;
  rocketmq::SubscriberListener listener({{"T:a", rec.callback("a")}});
  const ConsumeStatus status = listener.consumeMessage({
      mq_message("T", "a", "first"),
      mq_message("T", "a", "second"),
      mq_message("T", "a", "third"),
  });
  EXPECT_EQ(status, RECONSUME_LATER);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a/first", "a/second"}));
}

TEST(SubscriberListener, WildcardAndEmptyExpressionsMatchNoMessageTag) {
  // The subscription expression doubles as the routing key's tag part, so a
  // "*" subscription receives everything but routes nothing.
  Recorder rec;
  rocketmq::SubscriberListener listener({{"F1_RT:*", rec.callback("star")}, {"F1_UD:", rec.callback("empty")}});
  FakeConsoleSink console;
  const ConsumeStatus status =
      listener.consumeMessage({mq_message("F1_RT", "rt", "1"), mq_message("F1_UD", "ud", "2")});
  const std::string out = console.out();
  EXPECT_EQ(status, CONSUME_SUCCESS);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_NE(out.find("topic=\"F1_RT\", tag=\"rt\""), std::string::npos) << out;
  EXPECT_NE(out.find("topic=\"F1_UD\", tag=\"ud\""), std::string::npos) << out;

  // A message without a tag does reach the empty-expression subscription.
  EXPECT_EQ(listener.consumeMessage({mq_message("F1_UD", "", "3")}), CONSUME_SUCCESS);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"empty/3"}));
}

TEST(SubscriberListener, EmptyBatchIsConsumed) {
  rocketmq::SubscriberListener listener({});
  EXPECT_EQ(listener.consumeMessage({}), CONSUME_SUCCESS);
}
