// One client connection of the test shell: it owns the socket. It answers
// the telnet negotiation, feeds the received bytes through the telnet
// decoder and the line editor, hands each completed line to the
// interpreter, sends the reply and does what the reply asks (close, or a log
// view of captured console lines).
//
// A session ends when the peer leaves or on "exit".
#pragma once

#include <atomic>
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
  // Waits for input; false when the peer is gone. `received` gets the bytes.
  bool receive(std::string& received);

  int m_fd;
  ShellInterpreter& m_interpreter;
  SessionFlags& m_flags;
  telnet::Decoder m_decoder;
  LineEditor m_editor;
};

// Set by every "viewlog" command; cleared when a view is left with '`'.
extern std::atomic<bool> showinshellflag;
