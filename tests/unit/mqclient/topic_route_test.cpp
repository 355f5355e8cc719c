// Route JSON from the name server and the queue lists built from it.
#include <gtest/gtest.h>

#include "rocketmq/MQClientException.h"
#include "topic_route.h"

namespace rocketmq {
namespace {

// Two brokers; broker-b has no master, broker-c is read-only.
const char* kStandard = R"({
  "brokerDatas":[
    {"brokerAddrs":{"0":"127.0.0.1:10911","1":"127.0.0.1:10921"},"brokerName":"broker-a","cluster":"C"},
    {"brokerAddrs":{"1":"127.0.0.1:10931"},"brokerName":"broker-b","cluster":"C"},
    {"brokerAddrs":{"0":"127.0.0.1:10941"},"brokerName":"broker-c","cluster":"C"}],
  "filterServerTable":{},
  "queueDatas":[
    {"brokerName":"broker-c","perm":4,"readQueueNums":1,"topicSysFlag":0,"writeQueueNums":1},
    {"brokerName":"broker-a","perm":6,"readQueueNums":2,"topicSynFlag":0,"writeQueueNums":3},
    {"brokerName":"broker-b","perm":6,"readQueueNums":1,"topicSysFlag":0,"writeQueueNums":1}]})";

TEST(TopicRoute, ParsesStandardJson) {
  auto r = TopicRouteData::fromJson(kStandard);
  ASSERT_EQ(r.brokerDatas.size(), 3u);
  EXPECT_EQ(r.masterAddr("broker-a"), "127.0.0.1:10911");
  // broker-b lists only id 1. masterAddr answers an empty string when a broker has no id 0 or when
  // there is no such broker.
  EXPECT_EQ(r.masterAddr("broker-b"), "");
  EXPECT_EQ(r.masterAddr("nope"), "");
  // brokerAddrs is keyed by integer broker id, parsed from the string keys of the JSON.
  EXPECT_EQ(r.brokerDatas[0].brokerAddrs.at(1), "127.0.0.1:10921");

  // Writable queues of brokers with a master only.
  auto pub = r.publishQueues("T");
  // Only broker-a counts. Its perm 6 is writable and it has a master, which gives its 3 write
  // queues. broker-b has no master, and broker-c's perm 4 is read-only.
  ASSERT_EQ(pub.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pub[i], MQMessageQueue("T", "broker-a", i));

  // Readable queues, sorted by broker then id.
  auto sub = r.subscribeQueues("T");
  // Read queues come from readQueueNums whatever the master or perm: 2 for broker-a and 1 each for
  // broker-b and broker-c. They come out sorted although the JSON lists broker-c first.
  std::vector<MQMessageQueue> want = {{"T", "broker-a", 0}, {"T", "broker-a", 1}, {"T", "broker-b", 0},
                                      {"T", "broker-c", 0}};
  EXPECT_EQ(sub, want);
}

TEST(TopicRoute, ParsesTheIntegerKeyFormOfOlderNameServers) {
  // brokerAddrs here has bare integer keys, which is not valid JSON until the keys are quoted.
  const char* old = R"({"brokerDatas":[{"brokerAddrs":{0:"172.168.0.104:10911",1:"172.168.0.105:10911"},)"
                    R"("brokerName":"broker-a","cluster":"DefaultCluster"}],"filterServerTable":{},)"
                    R"("queueDatas":[{"brokerName":"broker-a","perm":6,"readQueueNums":4,"topicSynFlag":0,"writeQueueNums":4}]})";
  auto r = TopicRouteData::fromJson(old);
  EXPECT_EQ(r.masterAddr("broker-a"), "172.168.0.104:10911");
  EXPECT_EQ(r.brokerDatas[0].brokerAddrs.at(1), "172.168.0.105:10911");
  EXPECT_EQ(r.publishQueues("T").size(), 4u);
}

TEST(TopicRoute, QuotesOnlyBareIntegerKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({0:"a"})", R"({"0":"a"})"},
      {R"({ 12 :"a", -3:"b"})", R"({ "12" :"a", "-3":"b"})"},
      {R"({"k":[1,2,{3:4}]})", R"({"k":[1,2,{"3":4}]})"},
      {R"({"s":"{0:\"x\", 1:2}"})", R"({"s":"{0:\"x\", 1:2}"})"},  // inside a string: untouched
      {R"({"0":"already"})", R"({"0":"already"})"},
      {R"([1, 2, 3])", R"([1, 2, 3])"},
  };
  // Bare integers, with spaces or a sign, are quoted only in key position and outside strings.
  // Values, array items and keys already quoted stay as they are.
  for (const auto& c : cases) EXPECT_EQ(quoteIntegerKeys(c.in), c.out) << c.in;
}

TEST(TopicRoute, OrderTopicConfDefinesThePublishQueues) {
  // With orderTopicConf, each broker:count pair gives queue ids 0 to count-1 in the order listed,
  // even though queueDatas and brokerDatas are empty.
  auto r = TopicRouteData::fromJson(
      R"({"orderTopicConf":"broker-a:2;broker-b:1","brokerDatas":[],"queueDatas":[]})");
  std::vector<MQMessageQueue> want = {{"T", "broker-a", 0}, {"T", "broker-a", 1}, {"T", "broker-b", 0}};
  EXPECT_EQ(r.publishQueues("T"), want);
}

TEST(TopicRoute, RejectsMalformedRoutes) {
  // Each of these must throw MQClientException: empty or non-JSON text, a top-level array,
  // queueDatas that is not an array, a non-numeric or too large queue count, a non-integer broker
  // id, and a non-string address.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"queueDatas":{}})",
      R"({"queueDatas":[{"brokerName":"a","readQueueNums":"x"}]})",
      R"({"queueDatas":[{"brokerName":"a","writeQueueNums":100000000}]})",
      R"({"brokerDatas":[{"brokerName":"a","brokerAddrs":{"x":"h:1"}}]})",
      R"({"brokerDatas":[{"brokerName":"a","brokerAddrs":{"0":5}}]})",
  };
  for (const char* c : cases) EXPECT_THROW(TopicRouteData::fromJson(c), MQClientException) << c;
}

}  // namespace
}  // namespace rocketmq
