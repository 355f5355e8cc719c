/*
 * Builds the server's fixed opening negotiation and runs Decoder's byte-by-byte state machine.
 * feed looks at each input byte once, moving between Data, Command, Option, Sub and SubIac; only
 * Data bytes and an escaped IAC IAC reach the output. The state lives in the Decoder, so a
 * sequence cut at a receive boundary carries on with the next call.
 */
#include "shell/telnet_codec.h"

namespace telnet {

std::string_view negotiation() {
  // Static storage keeps the returned view valid after the call returns.
  static constexpr char kBytes[] = {
      static_cast<char>(IAC), static_cast<char>(WILL), static_cast<char>(TELOPT_ECHO),
      static_cast<char>(IAC), static_cast<char>(WILL), static_cast<char>(TELOPT_SUPPRESS_GO_AHEAD),
      static_cast<char>(IAC), static_cast<char>(DONT), static_cast<char>(TELOPT_LINEMODE)};
  return std::string_view(kBytes, sizeof kBytes);
}

void Decoder::feed(std::string_view in, std::string& out) {
  for (const char ch : in) {
    const auto b = static_cast<uint8_t>(ch);
    switch (m_state) {
      case State::Data:
        if (b == IAC) {
          m_state = State::Command;
        } else {
          out.push_back(ch);
        }
        break;
      case State::Command:
        if (b == IAC) {
          out.push_back(ch);  // escaped 0xFF data byte
          m_state = State::Data;
        } else if (b == WILL || b == WONT || b == TELDO || b == DONT) {
          m_state = State::Option;
        } else if (b == SB) {
          m_state = State::Sub;
          m_subBytes = 0;
        } else {
          m_state = State::Data;  // NOP, GA, AYT, ...: a two-byte command
        }
        break;
      case State::Option:
        // The option byte after WILL/WONT/DO/DONT is dropped, whatever its value.
        m_state = State::Data;
        break;
      case State::Sub:
        if (b == IAC) {
          m_state = State::SubIac;
        } else if (++m_subBytes > kMaxSubnegotiation) {
          m_overlong = true;
        }
        break;
      case State::SubIac:
        // IAC SE ends the subnegotiation; IAC IAC is an escaped byte inside it.
        if (b == SE) {
          m_state = State::Data;
        } else {
          m_state = State::Sub;
          if (++m_subBytes > kMaxSubnegotiation) m_overlong = true;
        }
        break;
    }
  }
}

}  // namespace telnet
