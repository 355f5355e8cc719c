// Telnet option handling of the test shell, free of sockets: the server's
// opening negotiation, and a decoder that strips option sequences from the
// client's byte stream so they never reach the line editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace telnet {

constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t TELDO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;
constexpr uint8_t TELOPT_ECHO = 1;
constexpr uint8_t TELOPT_SUPPRESS_GO_AHEAD = 3;
constexpr uint8_t TELOPT_LINEMODE = 34;

// Bytes the server sends first: IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD,
// IAC DONT LINEMODE (the server echoes what the client types).
std::string_view negotiation();

// Removes telnet commands from a client's byte stream. The state carries
// over between calls, so a sequence split across two receives is still
// removed whole. IAC IAC stands for one data byte 0xFF; IAC followed by a
// two-byte command (WILL/WONT/DO/DONT) eats its option byte; IAC SB ...
// IAC SE is dropped entirely; any other IAC x drops both. A subnegotiation
// whose body passes kMaxSubnegotiation bytes is marked overlong (real
// clients send a few bytes: a window size, a terminal type); the session
// then ends, so an IAC SB never followed by IAC SE cannot swallow a
// session's input for good.
class Decoder {
 public:
  static constexpr size_t kMaxSubnegotiation = 256;

  // Appends the data bytes of `in` to `out`.
  void feed(std::string_view in, std::string& out);
  std::string feed(std::string_view in) {
    std::string out;
    feed(in, out);
    return out;
  }
  // True while in the middle of a command sequence.
  bool pending() const { return m_state != State::Data; }
  // True once a subnegotiation body passed kMaxSubnegotiation bytes.
  bool overlong() const { return m_overlong; }

 private:
  enum class State { Data, Command, Option, Sub, SubIac };
  State m_state = State::Data;
  size_t m_subBytes = 0;  // body bytes of the current subnegotiation
  bool m_overlong = false;
};

}  // namespace telnet
