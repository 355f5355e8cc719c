// Queue allocation, tag hash codes, subscriptions and request signing.
#include <gtest/gtest.h>

#include "acl_signer.h"
#include "allocate_strategy.h"
#include "subscription.h"

namespace rocketmq {
namespace {

// Builds n queues of topic "T" on broker "b" whose queue ids run 0 to n-1, so an allocation can be
// checked by its ids alone.
std::vector<MQMessageQueue> queues(int n) {
  std::vector<MQMessageQueue> mqs;
  for (int i = 0; i < n; ++i) mqs.emplace_back("T", "b", i);
  return mqs;
}

TEST(AllocateAveragely, SharesContiguousRuns) {
  struct Case {
    int queues;
    int consumers;
    std::vector<std::vector<int>> expected;  // per consumer index
  };
  // Each consumer gets a contiguous run, and the first (queues mod consumers) get one extra: 8
  // queues over 3 consumers is 8/3 = 2 remainder 2, so runs of 3, 3 and 2. Surplus consumers get
  // nothing.
  const Case cases[] = {
      {4, 1, {{0, 1, 2, 3}}},
      {4, 2, {{0, 1}, {2, 3}}},
      {4, 3, {{0, 1}, {2}, {3}}},
      {5, 3, {{0, 1}, {2, 3}, {4}}},
      {8, 3, {{0, 1, 2}, {3, 4, 5}, {6, 7}}},
      {2, 4, {{0}, {1}, {}, {}}},
      {0, 2, {{}, {}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> cids;
    for (int i = 0; i < c.consumers; ++i) cids.push_back("c" + std::to_string(i));
    for (int i = 0; i < c.consumers; ++i) {
      std::vector<int> got;
      for (const auto& mq : allocateAveragely(cids[i], queues(c.queues), cids)) got.push_back(mq.getQueueId());
      EXPECT_EQ(got, c.expected[i]) << c.queues << " queues, " << c.consumers << " consumers, consumer " << i;
    }
  }
  // A consumer id missing from the list is given no queues.
  EXPECT_TRUE(allocateAveragely("stranger", queues(4), {"c0", "c1"}).empty());
}

TEST(Subscription, TagCodesAreJavaStringHashes) {
  EXPECT_EQ(javaStringHash(""), 0);
  // The hash is h*31 + c over the characters: 84*29791 + 97*961 + 103*31 + 65 = 2598919.
  EXPECT_EQ(javaStringHash("TagA"), 2598919);
  EXPECT_EQ(javaStringHash("hello world"), 1794106052);
  // The UTF-8 input is hashed as UTF-16 code units. One unit hashes to itself, and a four-byte
  // sequence becomes two units.
  EXPECT_EQ(javaStringHash("\xe4\xb8\xad"), 0x4E2D);                  // one BMP character
  EXPECT_EQ(javaStringHash("\xf0\x9f\x98\x80"), 0xD83D * 31 + 0xDE00);  // a surrogate pair
}

TEST(Subscription, ParsesExpressions) {
  // Surrounding spaces are trimmed, and "*" (or an empty expression) subscribes to every tag.
  auto all = SubscriptionData::build("T", " * ", 1);
  EXPECT_EQ(all.subString, "*");
  EXPECT_TRUE(all.tags.empty());
  EXPECT_TRUE(all.matches("anything"));
  EXPECT_EQ(SubscriptionData::build("T", "", 1).subString, "*");

  // Empty items from a trailing "||" are dropped, and each kept tag also gets its hash in codes.
  auto some = SubscriptionData::build("T", "TagA || TagB ||  ", 7);
  EXPECT_EQ(some.tags, (std::set<std::string>{"TagA", "TagB"}));
  EXPECT_EQ(some.codes.count(2598919), 1u);
  EXPECT_TRUE(some.matches("TagB"));
  EXPECT_FALSE(some.matches("TagC"));
  // A message without a tag does not match a tag list.
  EXPECT_FALSE(some.matches(""));
}

TEST(AclSigning, MatchesKnownVectors) {
  // The signed text is the field values joined in key order: AccessKey "RocketMQ" then topic
  // "TopicTest".
  EXPECT_EQ(hmacSha1Base64("12345678", "RocketMQTopicTest"), "0jiwhsaYp5ObE5GObbZH1I8/FT4=");

  RemotingCommand cmd;
  cmd.extFields["topic"] = "TopicTest";
  signRequest(cmd, SessionCredentials("RocketMQ", "12345678", ""));
  EXPECT_EQ(cmd.extFields["AccessKey"], "RocketMQ");
  EXPECT_EQ(cmd.extFields["Signature"], "0jiwhsaYp5ObE5GObbZH1I8/FT4=");

  RemotingCommand withBody;
  withBody.body = R"({"clientID":"x"})";
  signRequest(withBody, SessionCredentials("ak", "sk", ""));
  EXPECT_EQ(withBody.extFields["Signature"], "PBM/pjp+S/8jKBkY1AzzsiqpToE=");

  // Signing again (a retried request) replaces the old signature.
  signRequest(cmd, SessionCredentials("RocketMQ", "12345678", ""));
  // An identical signature shows that the old Signature field is left out of the signed text.
  EXPECT_EQ(cmd.extFields["Signature"], "0jiwhsaYp5ObE5GObbZH1I8/FT4=");
}

TEST(AclSigning, LeavesRequestsAloneWithoutAccessKey) {
  RemotingCommand cmd;
  cmd.extFields["topic"] = "T";
  // With an empty access key no field is added.
  signRequest(cmd, SessionCredentials("", "secret", "ch"));
  EXPECT_EQ(cmd.extFields.size(), 1u);
}

TEST(AclSigning, SignsTheChannelToo) {
  RemotingCommand cmd;
  cmd.extFields["topic"] = "T";
  // The signed text is "ak" + "CH" + "T".
  signRequest(cmd, SessionCredentials("ak", "sk", "CH"));
  EXPECT_EQ(cmd.extFields["OnsChannel"], "CH");
  // Key order: AccessKey, OnsChannel, topic.
  EXPECT_EQ(cmd.extFields["Signature"], hmacSha1Base64("sk", "akCHT"));
}

}  // namespace
}  // namespace rocketmq
