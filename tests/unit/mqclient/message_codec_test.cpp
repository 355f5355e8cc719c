// Message properties and the stored-message records of pull bodies.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "compression.h"
#include "message_codec.h"
#include "pull_body.h"
#include "rocketmq/MQClientException.h"

namespace rocketmq {
namespace {

struct Record {
  int queueId = 1;
  int64_t queueOffset = 5;
  int64_t physicOffset = 0x1234;
  int sysFlag = 0;
  int reconsumeTimes = 0;
  std::string body = "hello";
  std::string topic = "T1";
  std::string properties = std::string("TAGS\x01TagA\x02KEYS\x01k1 k2\x02UNIQ_KEY\x01" "ABCD\x02");
  bool v2 = false;
};

void put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// Lays a record out as the broker stores it (IPv4 hosts).
std::string encode(const Record& r) {
  std::string s;
  put(s, 0, 4);  // total size, patched below
  put(s, r.v2 ? 0xDAA320ABu : 0xDAA320A7u, 4);
  put(s, 0, 4);  // body CRC
  put(s, static_cast<uint32_t>(r.queueId), 4);
  put(s, 0, 4);  // flag
  put(s, static_cast<uint64_t>(r.queueOffset), 8);
  put(s, static_cast<uint64_t>(r.physicOffset), 8);
  put(s, static_cast<uint32_t>(r.sysFlag), 4);
  put(s, 1700000000000, 8);
  s += std::string("\x0a\x00\x00\x05", 4);
  put(s, 40000, 4);
  put(s, 1700000000100, 8);
  s += std::string("\x7f\x00\x00\x01", 4);
  put(s, 10911, 4);
  put(s, static_cast<uint32_t>(r.reconsumeTimes), 4);
  put(s, 0, 8);
  put(s, r.body.size(), 4);
  s += r.body;
  put(s, r.topic.size(), r.v2 ? 2 : 1);
  s += r.topic;
  put(s, r.properties.size(), 2);
  s += r.properties;
  std::string size;
  put(size, s.size(), 4);
  s.replace(0, 4, size);
  return s;
}

TEST(MessageProperties, RoundTripDropsEmptyNamesAndValues) {
  std::map<std::string, std::string> props = {{"TAGS", "A"}, {"KEYS", "k1 k2"}, {"EMPTY", ""}};
  std::string text = propertiesToString(props);
  EXPECT_EQ(text, std::string("KEYS\x01k1 k2\x02TAGS\x01" "A\x02", 18));
  std::map<std::string, std::string> want = {{"TAGS", "A"}, {"KEYS", "k1 k2"}};
  EXPECT_EQ(stringToProperties(text), want);
  // Items without a separator, an empty name or an empty value are dropped.
  EXPECT_EQ(stringToProperties(std::string("junk\x02\x01v\x02n\x01\x02X\x01y", 14)),
            (std::map<std::string, std::string>{{"X", "y"}}));
}

TEST(StoredMessages, DecodesConsecutiveRecords) {
  Record a;
  Record b;
  b.queueOffset = 6;
  b.topic = std::string(200, 't');
  b.v2 = true;
  b.reconsumeTimes = 2;
  auto res = decodeStoredMessages(encode(a) + encode(b));
  EXPECT_EQ(res.error, "");
  ASSERT_EQ(res.messages.size(), 2u);
  const auto& m = res.messages[0];
  EXPECT_EQ(m.getTopic(), "T1");
  EXPECT_EQ(m.getBody(), "hello");
  EXPECT_EQ(m.getTags(), "TagA");
  EXPECT_EQ(m.getKeys(), "k1 k2");
  EXPECT_EQ(m.getQueueId(), 1);
  EXPECT_EQ(m.getQueueOffset(), 5);
  EXPECT_EQ(m.getCommitLogOffset(), 0x1234);
  EXPECT_EQ(m.getBornTimestamp(), 1700000000000);
  EXPECT_EQ(m.getBornHostString(), "10.0.0.5:40000");
  EXPECT_EQ(m.getStoreHostString(), "127.0.0.1:10911");
  EXPECT_EQ(m.getMsgId(), "ABCD");
  EXPECT_EQ(m.getOffsetMsgId(), "7F00000100002A9F0000000000001234");
  EXPECT_EQ(res.messages[1].getTopic(), b.topic);
  EXPECT_EQ(res.messages[1].getReconsumeTimes(), 2);
}

TEST(StoredMessages, InflatesZlibBodies) {
  std::string plain(5000, 'z');
  for (int flag : {0x1, 0x301}) {
    Record r;
    r.sysFlag = flag;
    r.body = zlibCompress(plain, 5);
    auto res = decodeStoredMessages(encode(r));
    ASSERT_EQ(res.messages.size(), 1u);
    EXPECT_EQ(res.messages[0].getBody(), plain);
    EXPECT_EQ(res.messages[0].getSysFlag() & 0x1, 0);
  }
}

TEST(StoredMessages, KeepsACorruptCompressedBodyAsItIs) {
  Record r;
  r.sysFlag = 0x1;
  r.body = "not zlib";
  auto res = decodeStoredMessages(encode(r));
  ASSERT_EQ(res.messages.size(), 1u);
  EXPECT_EQ(res.messages[0].getBody(), "not zlib");
  EXPECT_EQ(res.messages[0].getSysFlag() & 0x1, 1);
}

// A record whose size is sound but whose content is not is passed over and
// decoding goes on; a record whose size does not fit ends decoding, since the
// next one cannot be found. Either way the record's own queue offset is given
// when it holds one.
TEST(StoredMessages, PassesOverBadRecordsAndStopsWhereTheNextCannotBeFound) {
  Record r5, r6, r7;
  r6.queueOffset = 6;
  r7.queueOffset = 7;
  std::string good = encode(r5);
  std::string bad = encode(r6);
  std::string after = encode(r7);
  std::string badMagic = bad;
  badMagic[4] = 0;
  std::string hugeBody = bad;
  hugeBody.replace(84, 4, std::string("\x7f\xff\xff\xff", 4));  // body length
  std::string negBody = bad;
  negBody.replace(84, 4, std::string("\xff\xff\xff\xff", 4));
  std::string hugeTopic = bad;
  hugeTopic[88 + r6.body.size()] = static_cast<char>(0xff);  // topic length
  struct Case {
    const char* name;
    std::string bad;
    bool stops;           // nothing after the bad record can be read
    int64_t queueOffset;  // what the damaged record tells
  };
  const Case cases[] = {
      {"bad magic", badMagic, false, 6},
      {"body length beyond record", hugeBody, false, 6},
      {"negative body length", negBody, false, 6},
      {"topic length beyond record", hugeTopic, false, 6},
      {"truncated record", bad.substr(0, bad.size() - 3), true, 6},
      {"size word cut", bad.substr(0, 2), true, -1},
      {"size beyond body", std::string("\x7f\xff\xff\xff", 4) + bad.substr(4), true, 6},
      {"size below minimum", std::string("\x00\x00\x00\x02", 4) + bad.substr(4), true, 6},
      {"record shorter than its offset field", std::string("\x00\x00\x00\x10", 4) + bad.substr(4, 12), false, -1},
  };
  for (const auto& c : cases) {
    // When the bad record's size is broken, the one after it is unreachable.
    auto res = decodeStoredMessages(good + c.bad + (c.stops ? "" : after));
    ASSERT_EQ(res.undecodable.size(), 1u) << c.name;
    EXPECT_EQ(res.undecodable[0].before, 1u) << c.name;
    EXPECT_EQ(res.undecodable[0].queueOffset, c.queueOffset) << c.name;
    EXPECT_NE(res.undecodable[0].error, "") << c.name;
    EXPECT_EQ(res.error.empty(), !c.stops) << c.name;
    ASSERT_EQ(res.messages.size(), c.stops ? 1u : 2u) << c.name;
    EXPECT_EQ(res.messages[0].getQueueOffset(), 5) << c.name;
    if (!c.stops) {
      EXPECT_EQ(res.messages[1].getQueueOffset(), 7) << c.name;
    }
  }
}

// What the consumer takes from a pull body with undecodable messages: the
// ones behind them still reach the listener, each bad one is skipped once with
// its offset (never trusting a damaged offset field outside the gap where the
// message must lie), and the next pull never asks for a skipped one again.
TEST(PullBody, SkipsUndecodableMessagesWithoutHoldingUpTheOthers) {
  auto rec = [](int64_t offset) {
    Record r;
    r.queueOffset = offset;
    return encode(r);
  };
  auto badMagic = [&](int64_t offset) {
    std::string s = rec(offset);
    s[4] = 0;
    return s;
  };
  auto cut = [&](int64_t offset) { return rec(offset).substr(0, 60); };  // size field beyond the body
  struct Case {
    const char* name;
    std::string body;
    int64_t pulledFrom, nextBegin;
    std::vector<int64_t> delivered;
    std::vector<int64_t> skipped;  // -1: offset not known
    int64_t nextOffset;
  };
  const Case cases[] = {
      {"all good", rec(5) + rec(6), 5, 7, {5, 6}, {}, 7},
      {"bad one in the middle", rec(5) + badMagic(6) + rec(7), 5, 8, {5, 7}, {6}, 8},
      {"bad one first", badMagic(5) + rec(6), 5, 7, {6}, {5}, 7},
      {"bad one last", rec(5) + badMagic(6), 5, 7, {5}, {6}, 7},
      {"two bad in a row", rec(5) + badMagic(6) + badMagic(7) + rec(8), 5, 9, {5, 8}, {6, 7}, 9},
      {"damaged offset field, one place possible", rec(5) + badMagic(999) + rec(7), 5, 8, {5, 7}, {6}, 8},
      {"damaged offset field, several places possible", rec(5) + badMagic(-3) + rec(9), 5, 10, {5, 9}, {-1}, 10},
      {"size broken after good ones", rec(5) + cut(6), 5, 8, {5}, {6}, 7},
      {"size broken at once", cut(10), 10, 12, {}, {10}, 11},
      {"size broken, damaged offset field", rec(5) + cut(777), 5, 9, {5}, {6}, 7},
  };
  for (const auto& c : cases) {
    PullBody got = readPullBody(c.body, c.pulledFrom, c.nextBegin);
    std::vector<int64_t> delivered, skipped;
    for (const auto& m : got.messages) delivered.push_back(m.getQueueOffset());
    for (const auto& sk : got.skipped) {
      skipped.push_back(sk.offset);
      EXPECT_NE(sk.error, "") << c.name;
      EXPECT_LE(sk.low, sk.high) << c.name;
    }
    EXPECT_EQ(delivered, c.delivered) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
    EXPECT_EQ(got.nextOffset, c.nextOffset) << c.name;
  }
}

TEST(Compression, InflationIsBounded) {
  std::string bomb = zlibCompress(std::string(1 << 20, '\0'), 9);
  EXPECT_THROW(zlibUncompress(bomb, 1000), MQClientException);
  EXPECT_EQ(zlibUncompress(bomb, 1 << 20).size(), 1u << 20);
  EXPECT_THROW(zlibUncompress(bomb.substr(0, bomb.size() / 2), 1 << 21), MQClientException);
}

// Randomly damaged pull bodies (fixed seed, bounded count): decoding never
// throws, and an error comes with every record it could not read.
TEST(StoredMessages, DamagedBodiesDecodeSafely) {
  Record plain;
  Record packed;
  packed.sysFlag = 0x1;
  packed.body = zlibCompress(std::string(3000, 'p'), 5);
  packed.v2 = true;
  const std::string seed = encode(plain) + encode(packed);
  std::mt19937 rng(20261214);
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % bytes.size();
      if (rng() % 4 == 0) {
        bytes.resize(at + 1);
      } else {
        bytes[at] = static_cast<char>(rng());
      }
    }
    DecodeResult res;
    ASSERT_NO_THROW(res = decodeStoredMessages(bytes, 1 << 16)) << "round " << round;
    ASSERT_LE(res.messages.size(), 2u);
    ASSERT_LE(res.undecodable.size(), bytes.size() / 4 + 1) << "every record is at least 4 bytes";
    if (!res.error.empty()) {
      ASSERT_FALSE(res.undecodable.empty());
    }
    for (const auto& m : res.messages) ASSERT_LE(m.getBody().size(), size_t{1} << 16);
  }
}

}  // namespace
}  // namespace rocketmq
