// Frame codec: round trips, byte-wise streaming and the malformed inputs a
// peer could send.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "remoting_command.h"
#include "rocketmq/MQClientException.h"

namespace rocketmq {
namespace {

// Writes v as four big-endian bytes, the byte order of every length and number word in a frame.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A frame with the given header bytes, serialize type and body.
std::string frame(const std::string& header, const std::string& body = "", uint32_t type = 0) {
  // The first word counts everything after itself: the 4-byte header-length word, the header and
  // the body. The second word packs the serialize type into its top byte and the header length
  // into the low 24 bits. A 30-byte JSON header with no body gives 34 and 0x0000001E.
  return be32(static_cast<uint32_t>(4 + header.size() + body.size())) +
         be32((type << 24) | static_cast<uint32_t>(header.size())) + header + body;
}

TEST(RemotingCodec, RoundTripThroughByteWiseStream) {
  auto req = RemotingCommand::createRequest(RequestCode::SEND_MESSAGE_V2);
  // Control bytes inside a value; the explicit length keeps all 16 bytes of the string.
  req.extFields["i"] = std::string("TAGS\x01T\x02KEYS\x01k 1\x02", 16);
  req.extFields["b"] = "Topic\"quoted\"";
  // The explicit length keeps the leading NUL and the 0xff byte in the body.
  req.body = std::string("\0binary\xff", 8);
  std::string bytes = encodeFrame(req) + encodeFrame(RemotingCommand::createResponse(req, 17, "no topic"));

  FrameDecoder decoder;
  std::vector<RemotingCommand> got;
  // Feeding one byte at a time makes every frame arrive in pieces; the inner loop takes each frame
  // as soon as it is whole.
  for (char c : bytes) {
    decoder.feed(&c, 1);
    RemotingCommand cmd;
    while (decoder.next(cmd)) got.push_back(cmd);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, RequestCode::SEND_MESSAGE_V2);
  EXPECT_EQ(got[0].opaque, req.opaque);
  EXPECT_FALSE(got[0].isResponse());
  EXPECT_EQ(got[0].extFields, req.extFields);
  EXPECT_EQ(got[0].body, req.body);
  EXPECT_EQ(got[0].language, "CPP");
  EXPECT_TRUE(got[1].isResponse());
  EXPECT_EQ(got[1].opaque, req.opaque);
  EXPECT_EQ(got[1].code, 17);
  EXPECT_EQ(got[1].remark, "no topic");
  // Both frames are consumed, and no byte is left over in the decoder.
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(RemotingCodec, ControlCharactersAreEscapedInTheJsonHeader) {
  auto req = RemotingCommand::createRequest(RequestCode::SEND_MESSAGE_V2);
  req.extFields["i"] = std::string("TAGS\x01T\x02", 8);
  std::string bytes = encodeFrame(req);
  EXPECT_NE(bytes.find("TAGS\\u0001T\\u0002"), std::string::npos);
}

TEST(RemotingCodec, ReadsJavaResponsesWithNonStringExtValues) {
  // decodeFrame takes the frame without its outer length word, hence substr(4). The Java side
  // sends a number and a boolean among extFields, and they are kept as their JSON text.
  auto cmd = decodeFrame(frame(
      R"({"code":0,"extFields":{"msgId":"7F00","queueId":"3","queueOffset":12,"TRACE_ON":true},)"
      R"("flag":1,"language":"JAVA","opaque":42,"serializeTypeCurrentRPC":"JSON","version":479})",
      "payload").substr(4));
  EXPECT_EQ(cmd.code, 0);
  EXPECT_TRUE(cmd.isResponse());
  EXPECT_EQ(cmd.opaque, 42);
  EXPECT_EQ(cmd.extInt("queueId"), 3);
  EXPECT_EQ(cmd.extInt("queueOffset"), 12);
  EXPECT_EQ(cmd.ext("TRACE_ON"), "true");
  EXPECT_EQ(cmd.body, "payload");
  // extInt throws for a value that is not a decimal integer and for a missing key.
  EXPECT_THROW(cmd.extInt("msgId"), RemotingException);
  EXPECT_THROW(cmd.extInt("absent"), RemotingException);
}

TEST(RemotingCodec, ReadsARepeatedKeyAsItsLastValueAndPassesOverUnknownMembers) {
  // Members of the unknown "other" object are not read as the top-level code or extFields. Of
  // repeated keys the last one counts: code is 2, a final null leaves remark empty, a final null
  // drops key k, and q ends as "7".
  auto cmd = decodeFrame(frame(R"({"other":{"code":"x","extFields":5},"code":1,"code":2,"remark":"a","remark":null,)"
                               R"("extFields":{"k":"a","k":null,"q":{"r":1},"q":7}})")
                             .substr(4));
  EXPECT_EQ(cmd.code, 2);
  EXPECT_EQ(cmd.remark, "");
  EXPECT_EQ(cmd.extFields, (std::map<std::string, std::string>{{"q", "7"}}));
}

TEST(RemotingCodec, ReadsTheBinaryHeader) {
  std::string h;
  // Binary header layout: a 2-byte code, a 1-byte language, a 2-byte version, a 4-byte opaque, a
  // 4-byte flag, then a 4-byte length and the remark.
  h += std::string("\x00\x0b", 2);  // code 11
  h += '\x00';                      // JAVA
  h += std::string("\x01\xdf", 2);  // version 479
  h += be32(7) + be32(1);           // opaque, flag
  h += be32(2) + "ok";              // remark
  // The extFields block is a 4-byte total length, then for each entry a 2-byte key length, the
  // key, a 4-byte value length and the value.
  std::string ext = std::string("\x00\x06", 2) + "offset" + be32(2) + "99";
  h += be32(static_cast<uint32_t>(ext.size())) + ext;
  // Serialize type 1 selects the binary header; flag 1 marks the command as a response.
  auto cmd = decodeFrame(frame(h, "B", 1).substr(4));
  EXPECT_EQ(cmd.code, 11);
  EXPECT_EQ(cmd.language, "JAVA");
  EXPECT_EQ(cmd.version, 479);
  EXPECT_EQ(cmd.opaque, 7);
  EXPECT_TRUE(cmd.isResponse());
  EXPECT_EQ(cmd.remark, "ok");
  EXPECT_EQ(cmd.extInt("offset"), 99);
  EXPECT_EQ(cmd.body, "B");
}

TEST(RemotingCodec, RejectsMalformedFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string okHeader = R"({"code":0,"flag":1,"opaque":1})";
  // Each case must make the first call to next throw, even where more bytes could still follow.
  // The length word alone is enough to refuse a frame longer than kMaxFrameLength or shorter than
  // the 4-byte header-length word.
  const Case cases[] = {
      {"length below the header word", be32(3) + "abc"},
      {"length above the limit", be32(kMaxFrameLength + 1)},
      {"negative length", be32(0xFFFFFFF0u)},
      {"header longer than frame", be32(8) + be32(100) + "abcd"},
      {"header not JSON", frame("{not json")},
      {"header a JSON array", frame("[1,2]")},
      {"header nested a million deep", frame(std::string(1000000, '[') + std::string(1000000, ']'))},
      {"code missing", frame(R"({"flag":1,"opaque":1})")},
      {"code not an integer", frame(R"({"code":"0","flag":1})")},
      {"opaque out of range", frame(R"({"code":0,"opaque":99999999999})")},
      {"code wraps to -1 as a signed 64-bit number", frame(R"({"code":18446744073709551615})")},
      {"extFields not an object", frame(R"({"code":0,"extFields":[1]})")},
      {"extFields nested object", frame(R"({"code":0,"extFields":{"a":{"b":1}}})")},
      {"unknown serialize type", frame(okHeader, "", 7)},
      {"binary header truncated", frame(std::string("\x00\x0b\x00", 3), "", 1)},
      {"binary remark overruns", frame(std::string(13, '\0') + be32(1000), "", 1)},
      // A key length whose second byte lies past the extFields block, with
      // header bytes after the block, must not carry the reader beyond it.
      {"binary key length straddles its block",
       frame(std::string(13, '\0') + be32(0) + be32(1) + std::string("\xff\xff\xff", 3), "", 1)},
      {"binary value length straddles its block",
       frame(std::string(13, '\0') + be32(0) + be32(5) + std::string("\x00\x01k\x00\x00\x7f\xff\xff\xff", 9), "",
             1)},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder;
    decoder.feed(c.bytes.data(), c.bytes.size());
    RemotingCommand cmd;
    EXPECT_THROW(decoder.next(cmd), RemotingException) << c.name;
  }
}

TEST(RemotingCodec, WaitsForTheRestOfATruncatedFrame) {
  auto req = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  req.body = "{}";
  std::string bytes = encodeFrame(req);
  FrameDecoder decoder;
  // With all but the last byte fed, next returns false and keeps the bytes instead of throwing.
  decoder.feed(bytes.data(), bytes.size() - 1);
  RemotingCommand cmd;
  EXPECT_FALSE(decoder.next(cmd));
  decoder.feed(bytes.data() + bytes.size() - 1, 1);
  EXPECT_TRUE(decoder.next(cmd));
  EXPECT_EQ(cmd.body, "{}");
}

// A pulled message of megabytes grows the connection's buffer; once its
// frames are taken the room goes back, also when the large frame arrived with
// the start of the next one behind it.
TEST(RemotingCodec, GivesBackTheRoomOfALargeFrameOnceItIsTaken) {
  auto big = RemotingCommand::createRequest(RequestCode::PULL_MESSAGE);
  big.body.assign(3 * 1024 * 1024, 'b');
  auto small = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  small.body = "{}";
  const std::string bytes = encodeFrame(big) + encodeFrame(small);
  // The first three bytes of the small frame's length word arrive together with the big frame.
  const size_t split = encodeFrame(big).size() + 3;   // the small frame's first bytes arrive with the big one
  FrameDecoder decoder;
  // The bytes up to split are fed in 64 KiB chunks.
  for (size_t at = 0; at < split; at += 64 * 1024) {
    decoder.feed(bytes.data() + at, std::min<size_t>(64 * 1024, split - at));
  }
  RemotingCommand cmd;
  ASSERT_TRUE(decoder.next(cmd));
  EXPECT_EQ(cmd.body.size(), big.body.size());
  EXPECT_FALSE(decoder.next(cmd));
  // Only the three early bytes remain once the big frame is taken.
  EXPECT_EQ(decoder.buffered(), 3u);
  decoder.feed(bytes.data() + split, bytes.size() - split);
  ASSERT_TRUE(decoder.next(cmd));
  EXPECT_EQ(cmd.body, "{}");
  EXPECT_EQ(decoder.buffered(), 0u);
  // Once the buffer is empty, it keeps no more than kKeptDecoderCapacity.
  EXPECT_LE(decoder.capacity(), kKeptDecoderCapacity);
  // And the next large frame alone goes the same way.
  const std::string again = encodeFrame(big);
  decoder.feed(again.data(), again.size());
  ASSERT_TRUE(decoder.next(cmd));
  EXPECT_LE(decoder.capacity(), kKeptDecoderCapacity);
}

TEST(RemotingCodec, RefusesToEncodeOversizedFrames) {
  auto req = RemotingCommand::createRequest(RequestCode::SEND_MESSAGE_V2);
  // A body of exactly kMaxFrameLength is already over the limit once the header words and the
  // header are added.
  req.body.assign(kMaxFrameLength, 'x');
  EXPECT_THROW(encodeFrame(req), RemotingException);
}

// Randomly damaged JSON and binary frames (fixed seed, bounded count) either
// decode or fail with the codec's own exception: no other exception, no read
// outside the input (ASan watches that).
TEST(RemotingCodec, DamagedFramesFailCleanly) {
  auto req = RemotingCommand::createRequest(RequestCode::PULL_MESSAGE);
  req.extFields = {{"topic", "T"}, {"queueOffset", "12"}, {"subscription", "*"}};
  req.remark = "r";
  req.body = "body";
  // The binary seed has code 11, JAVA, version 479, opaque 7, flag 1 and remark "ok"; its
  // extFields are a=1 and bb with an empty value.
  std::string bin = std::string("\x00\x0b\x00\x01\xdf", 5) + be32(7) + be32(1) + be32(2) + "ok";
  std::string ext = std::string("\x00\x01", 2) + "a" + be32(1) + "1" + std::string("\x00\x02", 2) + "bb" + be32(0);
  bin += be32(static_cast<uint32_t>(ext.size())) + ext;
  const std::string seeds[] = {encodeFrame(req), frame(bin, "B", 1)};

  // With a fixed seed, a failing round can be replayed.
  std::mt19937 rng(20261214);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = seed;
      // Each round makes one to four edits, stopping early if the string empties. Each edit
      // overwrites a byte, removes one to three bytes, or inserts a byte at a random position.
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        size_t at = rng() % bytes.size();
        switch (rng() % 3) {
          case 0: bytes[at] = static_cast<char>(rng()); break;
          case 1: bytes.erase(at, 1 + rng() % 3); break;
          default: bytes.insert(at, 1, static_cast<char>(rng())); break;
        }
      }
      // Keep the outer length honest half the time, so the damage reaches
      // the header decoders instead of stalling at the length word.
      if (round % 2 == 0 && bytes.size() >= 4) bytes.replace(0, 4, be32(static_cast<uint32_t>(bytes.size() - 4)));
      FrameDecoder decoder;
      decoder.feed(bytes.data(), bytes.size());
      RemotingCommand cmd;
      try {
        // The loop drains every frame the damaged bytes yield. RemotingException is the accepted
        // failure; any other std::exception fails the test.
        while (decoder.next(cmd)) {
        }
      } catch (const RemotingException&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace rocketmq
