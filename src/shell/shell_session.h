// One client connection of the test shell: it owns the socket. It answers
// the telnet negotiation, feeds the received bytes through the telnet
// decoder and the line editor, hands each completed line to the
// interpreter, sends the reply and does what the reply asks (close, or a log
// view of captured console lines).
//
// A session ends when the peer leaves, on "exit", when no byte has come in
// for kIdleLimit (the client is told), or when the client sends a telnet
// subnegotiation longer than the decoder takes (the client is told). Time is
// read through the process clock, so a test moves it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/line_editor.h"
#include "shell/shell_interpreter.h"
#include "shell/telnet_codec.h"

class CaptureList;

// What the sessions of one server share: the log-view stop flags (a
// backquote in any session stops a running view in any other).
struct SessionFlags {
  std::atomic<bool> stopViewLog{true};
  std::atomic<bool> stopTelnetTest{true};
};

class ShellSession {
 public:
  static constexpr std::chrono::minutes kIdleLimit{30};
  static constexpr size_t kReceiveSize = 512;

  // `fd` stays the caller's to close once run() has returned.
  ShellSession(int fd, ShellInterpreter& interpreter, SessionFlags& flags);

  // Sends the negotiation and the welcome, then serves the client until the
  // connection is over.
  void run();

  // Sends `reply` and does what it asks; false when the connection is over.
  bool answer(const ShellReply& reply);

  // Shows the lines captured in `list` until the backquote key (or the
  // shared stop flag); false when the peer left meanwhile.
  bool view_log(CaptureList& list);

  // One send of all the bytes (no SIGPIPE); false when the peer is gone.
  static bool send_all(int fd, std::string_view text);

 private:
  // Waits for input up to the idle limit; false when the session is over
  // (idle time-out, peer gone). `received` gets the bytes.
  bool receive(std::string& received);
  // Ends the session with a last line to the client when the decoder found
  // an overlong subnegotiation.
  bool overlong_ended();

  int m_fd;
  ShellInterpreter& m_interpreter;
  SessionFlags& m_flags;
  telnet::Decoder m_decoder;
  LineEditor m_editor;
  uint64_t m_lastInputMs = 0;
};

// Set by every "viewlog" command; cleared when a view is left with '`'.
extern std::atomic<bool> showinshellflag;
