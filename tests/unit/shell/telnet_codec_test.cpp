/*
 * Tests telnet::Decoder, which removes command sequences from received blocks and appends the
 * remaining data for the line editor. It keeps its parse state between feed calls, so a sequence
 * may be split across receives. pending reports an unfinished sequence and overlong a
 * subnegotiation past its bound. negotiation gives the fixed opening bytes the server sends.
 */
#include "shell/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Values above 127 are cast to char, so each int becomes one raw byte.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(TelnetCodec, NegotiationAsksToEchoAndRefusesLinemode) {
  EXPECT_EQ(telnet::negotiation(), bytes({255, 251, 1, 255, 251, 3, 255, 254, 34}));
}

struct DecodeCase {
  const char* name;
  std::vector<std::string> blocks;  // fed one after the other
  std::string data;                 // what reaches the line editor
};

TEST(TelnetCodec, CommandsNeverReachTheData) {
  const std::vector<DecodeCase> cases = {
      {"plain text", {"help\r\n"}, "help\r\n"},
      {"client answers the negotiation", {bytes({255, 253, 1, 255, 253, 3}) + "ls"}, "ls"},
      {"WILL/WONT/DONT eat their option", {bytes({255, 251, 24, 255, 252, 31, 255, 254, 5}) + "x"}, "x"},
      {"IAC IAC is one 0xFF data byte", {"a" + bytes({255, 255}) + "b"}, "a" + bytes({255}) + "b"},
      {"subnegotiation dropped whole",
       {"a" + bytes({255, 250, 24, 0, 'x', 't', 'e', 'r', 'm', 255, 240}) + "b"}, "ab"},
      {"escaped IAC inside a subnegotiation", {bytes({255, 250, 31, 255, 255, 0, 255, 240}) + "z"}, "z"},
      {"two-byte commands (NOP, AYT)", {bytes({255, 241}) + "p" + bytes({255, 246}) + "q"}, "pq"},
      {"sequence split across receives", {"r" + bytes({255}), bytes({253}), bytes({1}) + "t"}, "rt"},
      {"subnegotiation split across receives",
       {bytes({255, 250, 24}), "vt100", bytes({255}), bytes({240}) + "ok"}, "ok"},
      {"NUL and CR kept for the editor", {std::string("a\r\0b", 4)}, std::string("a\r\0b", 4)},
  };
  for (const auto& c : cases) {
    telnet::Decoder d;
    std::string out;
    // One decoder takes all the blocks of a case in order; pending must be false afterwards, so
    // every case ends outside any sequence.
    for (const auto& b : c.blocks) d.feed(b, out);
    EXPECT_EQ(out, c.data) << c.name;
    EXPECT_FALSE(d.pending()) << c.name;
  }
}

TEST(TelnetCodec, UnfinishedSequenceIsPending) {
  telnet::Decoder d;
  EXPECT_EQ(d.feed(bytes({'a', 255, 250, 1, 2})), "a");
  EXPECT_TRUE(d.pending());
  // Inside an open subnegotiation all data is discarded however long it is, until the closing pair
  // arrives.
  EXPECT_EQ(d.feed(std::string(10000, 'x')), "");  // still inside the subnegotiation
  EXPECT_EQ(d.feed(bytes({255, 240, 'b'})), "b");
}

TEST(TelnetCodec, SubnegotiationPastTheBoundIsOverlong) {
  const struct {
    size_t body;  // bytes between IAC SB and IAC SE, the option byte included
    bool overlong;
  } cases[] = {{1, false}, {256, false}, {257, true}, {5000, true}};
  for (const auto& c : cases) {
    telnet::Decoder d;
    // An escaped IAC inside the body counts as one byte.
    std::string sb = bytes({255, 250, 255, 255});
    // The escaped pair counts as the option byte, so body 257 is one plus 256 x's, one more than
    // the 256 allowed.
    sb.append(c.body - 1, 'x');
    EXPECT_EQ(d.feed(sb), "") << c.body;
    EXPECT_EQ(d.overlong(), c.overlong) << c.body;
    EXPECT_EQ(d.feed(bytes({255, 240, 'k'})), "k") << c.body;
    // The closing pair ends the sequence and the data after it passes through, but the overlong
    // mark stays.
    EXPECT_EQ(d.overlong(), c.overlong) << c.body;  // stays marked
  }
}

}  // namespace
