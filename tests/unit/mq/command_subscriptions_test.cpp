/*
 * Checks how the command consumer is named and wired. The group name is the subdirectory with the
 * index appended, and the instance name comes from a millisecond time. command_subscriptions
 * builds one topic, tag and callback entry per configured command, with each topic prefixed by
 * FRONT_INST. routing_map keys those entries as "topic:tag" and keeps the first callback for a
 * repeated key. topic_expressions folds them into one tag expression per topic. The fixture sets
 * every topic and tag global, and gtest constructs it anew for each test, so a test that changes
 * one starts from these values.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "mq/commands/cloud_control.h"
#include "mq/commands/command_steps.h"
#include "mq/commands/ledger_update.h"
#include "mq/commands/log_control.h"
#include "mq/commands/process_control.h"
#include "mq/commands/realtime.h"
#include "mq/commands/recall.h"
#include "mq/command_consumer.h"
#include "mq/commands/subscriptions.h"
#include "support/scoped_override.h"

using rocketmq::CONSUME_SUCCESS;
using rocketmq::MQMessageExt;

TEST(ConsumerNaming, GroupIsSubdirectoryFollowedByIndex) {
  // The index is appended in decimal with no separator, so index 10 adds two digits rather than
  // being capped or padded.
  EXPECT_EQ(consumer_group_name("cfg_3s_data", 2), "cfg_3s_data2");
  EXPECT_EQ(consumer_group_name("cfg_stat_data", 0), "cfg_stat_data0");
  EXPECT_EQ(consumer_group_name("cfg_stat_data", 10), "cfg_stat_data10");
}

TEST(ConsumerNaming, InstanceNameIsMillisecondsWithSixDecimals) {
  // The milliseconds are printed with six decimals, so 1765726338123.0 becomes "inst_" followed by
  // 1765726338123.000000.
  EXPECT_EQ(consumer_instance_name(1765726338123.0), "inst_1765726338123.000000");
  // A current time has 13 digits before the point.
  const std::string now = consumer_instance_name(sGetMsTime());
  // Length is 5 for "inst_", 13 integer digits, and 7 for the point and six decimals, giving 25.
  // The next check holds only while sGetMsTime yields whole milliseconds.
  EXPECT_EQ(now.size(), std::string("inst_").size() + 13 + 7) << now;
  EXPECT_EQ(now.substr(now.size() - 7), ".000000") << now;
}

class CommandSubscriptions : public ::testing::Test {
 protected:
  // Each override pins one config global for the test. FRONT_INST "F1" is what turns topic "RT"
  // into "F1_RT" in the expected lists.
  ScopedOverride<std::string> front_inst_{FRONT_INST, "F1"};
  ScopedOverride<std::string> g_mqconsumer_topic_rt_{G_MQCONSUMER_TOPIC_RT, "RT"};
  ScopedOverride<std::string> g_mqconsumer_tag_rt_{G_MQCONSUMER_TAG_RT, "rt"};
  ScopedOverride<std::string> g_mqconsumer_topic_ud_{G_MQCONSUMER_TOPIC_UD, "UD"};
  ScopedOverride<std::string> g_mqconsumer_tag_ud_{G_MQCONSUMER_TAG_UD, "ud"};
  ScopedOverride<std::string> g_mqconsumer_topic_rc_{G_MQCONSUMER_TOPIC_RC, "RC"};
  ScopedOverride<std::string> g_mqconsumer_tag_rc_{G_MQCONSUMER_TAG_RC, "rc"};
  ScopedOverride<std::string> g_mqconsumer_topic_set_{G_MQCONSUMER_TOPIC_SET, "SET"};
  ScopedOverride<std::string> g_mqconsumer_tag_set_{G_MQCONSUMER_TAG_SET, "set"};
  ScopedOverride<std::string> g_mqconsumer_topic_log_{G_MQCONSUMER_TOPIC_LOG, "LOG"};
  ScopedOverride<std::string> g_mqconsumer_tag_log_{G_MQCONSUMER_TAG_LOG, "log"};
  ScopedOverride<std::string> g_mqconsumer_topic_cloud_{G_MQCONSUMER_TOPIC_CLOUD, "CLOUD"};
  ScopedOverride<std::string> g_mqconsumer_tag_cloud_{G_MQCONSUMER_TAG_CLOUD, "cloud"};
};

TEST_F(CommandSubscriptions, CommandTopicsPrefixedByFrontInstance) {
  const auto subs = command_subscriptions();
  std::vector<std::string> got;
  // Joining topic and tag with "|" compares both the order and the content of the entries in a
  // single assertion.
  for (const auto& s : subs) got.push_back(s.topic + "|" + s.tag);
  // The cloud-control command last, as it is configured.
  EXPECT_EQ(got, (std::vector<std::string>{"F1_RT|rt", "F1_UD|ud", "F1_RC|rc", "F1_SET|set", "F1_LOG|log",
                                           "F1_CLOUD|cloud"}));

  using Fn = rocketmq::ConsumeStatus (*)(const MQMessageExt&);
  const Fn expected[] = {myMessageCallbackrtdata, myMessageCallbackupdate, myMessageCallbackrecall,
                         myMessageCallbackset, myMessageCallbacklog, cloudMessageCallback};
  ASSERT_EQ(subs.size(), std::size(expected));
  for (size_t i = 0; i < subs.size(); ++i) {
    // std::function::target<Fn> returns nullptr unless the stored callable is exactly a plain
    // function pointer of type Fn. A lambda or bound wrapper around the callback would therefore
    // fail here, not just compare unequal.
    const Fn* target = subs[i].callback.target<Fn>();
    ASSERT_NE(target, nullptr) << i;
    EXPECT_EQ(*target, expected[i]) << i;
  }

  // Without a cloud topic setting (the role program never has one): the
  // five others only.
  G_MQCONSUMER_TOPIC_CLOUD.clear();
  // Only the topic is cleared while the cloud tag stays "cloud", which shows that an empty topic
  // alone drops the entry.
  EXPECT_EQ(command_subscriptions().size(), 5u);
}

TEST_F(CommandSubscriptions, EqualTopicAndTagKeepTheFirstCallback) {
  // Pointing recall at the realtime topic and tag yields six entries but only five distinct
  // "F1_RT:rt"-style keys.
  G_MQCONSUMER_TOPIC_RC = "RT";
  G_MQCONSUMER_TAG_RC = "rt";
  const auto map = routing_map(command_subscriptions());
  EXPECT_EQ(map.size(), 5u);  // four of the first five, and cloud control
  using Fn = rocketmq::ConsumeStatus (*)(const MQMessageExt&);
  // The key is built from the prefixed topic, a colon and the tag. The realtime callback wins
  // because its entry comes before the recall one.
  const Fn* target = map.at("F1_RT:rt").target<Fn>();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, myMessageCallbackrtdata);
}

TEST_F(CommandSubscriptions, EmptyTagLeavesKeyEndingInColon) {
  // Unlike topic_expressions, where an empty tag becomes "*", the routing key keeps the empty tag
  // verbatim.
  G_MQCONSUMER_TAG_RT = "";
  const auto map = routing_map(command_subscriptions());
  EXPECT_EQ(map.count("F1_RT:"), 1u);
}

TEST(ConsumerSubscriptions, CommandsSharingATopicAreSubscribedTogether) {
  // The client keeps one expression per topic; the broker must deliver the
  // commands of every subscription of it.
  const auto none = [](const MQMessageExt&) { return CONSUME_SUCCESS; };
  // The cases run as follows. Distinct topics keep their own tags. Tags sharing a topic are joined
  // with "||" in order. A tag that is already compound is extended, not split. A "*" anywhere
  // makes the whole topic "*". An empty tag counts as "*".
  struct Case {
    std::vector<std::pair<std::string, std::string>> subs;  // topic, tag
    std::map<std::string, std::string> subscribed;
  } cases[] = {
      {{{"A", "rt"}, {"B", "ud"}}, {{"A", "rt"}, {"B", "ud"}}},
      {{{"A", "rt"}, {"A", "rc"}}, {{"A", "rt||rc"}}},
      {{{"A", "rt||x"}, {"A", "rc"}}, {{"A", "rt||x||rc"}}},
      {{{"A", "rt"}, {"A", "*"}, {"A", "rc"}}, {{"A", "*"}}},
      {{{"A", "rt"}, {"A", ""}}, {{"A", "*"}}},
  };
  for (const auto& c : cases) {
    std::vector<rocketmq::Subscription> subs;
    for (const auto& [topic, tag] : c.subs) subs.emplace_back(topic, tag, none);
    // The message names a failing case by its entry count and first tag, since the cases have no
    // names.
    EXPECT_EQ(topic_expressions(subs), c.subscribed) << c.subs.size() << " subscriptions, first " << c.subs[0].second;
  }
}
