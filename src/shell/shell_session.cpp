/*
 * Serves one telnet client. run() loops through receive, the telnet decoder and the line editor,
 * and hands each completed line to the interpreter via answer(). answer() sends the reply and,
 * when asked, closes the connection or enters view_log(), which streams a CaptureList until the
 * backquote or the shared stop flag. m_lastInputMs is reset on received bytes and after a view,
 * and receive() ends the session once kIdleLimit has passed since then. A false return unwinds
 * run(), and the caller closes the fd.
 */
#include "shell/shell_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.h"
#include "core/console_sink.h"
#include "shell/tee_stream.h"

std::atomic<bool> showinshellflag{false};

namespace {

constexpr std::string_view kEl = "\r\033[K";
// How often a waiting session looks at the clock.
constexpr int kIdleCheckMs = 1000;
constexpr int kViewWaitMs = 500;
constexpr size_t kViewReceiveSize = 16;

}  // namespace

ShellSession::ShellSession(int fd, ShellInterpreter& interpreter, SessionFlags& flags)
    : m_fd(fd), m_interpreter(interpreter), m_flags(flags) {}

bool ShellSession::send_all(int fd, std::string_view text) {
  const char* data = text.data();
  size_t len = text.size();
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ShellSession::receive(std::string& received) {
  const uint64_t limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit).count();
  char buf[kReceiveSize];
  while (true) {
    const uint64_t idle = process_clock().monotonic_ms() - m_lastInputMs;
    if (idle >= limit_ms) {
      send_all(m_fd, "\r\n" + std::string(kEl) + "Session idle for 30 minutes: closed.\r\n");
      console_line("[testshell] session idle for 30 minutes: closed");
      return false;
    }
    pollfd pfd{m_fd, POLLIN, 0};
    // Each poll waits at most a second and no longer than what is left of the limit: with 29:59.6
    // gone it waits 400 ms, so the limit is checked soon after it is reached.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<uint64_t>(kIdleCheckMs, limit_ms - idle)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the peer closed; any other recv failure also ends the session.
    if (n <= 0) return false;
    // Any bytes count as activity, telnet commands included.
    m_lastInputMs = process_clock().monotonic_ms();
    received.assign(buf, static_cast<size_t>(n));
    return true;
  }
}

bool ShellSession::overlong_ended() {
  if (!m_decoder.overlong()) return false;
  send_all(m_fd, "\r\n" + std::string(kEl) + "Telnet subnegotiation longer than " +
                     std::to_string(telnet::Decoder::kMaxSubnegotiation) + " bytes: session closed.\r\n");
  console_line("[testshell] telnet subnegotiation longer than " +
               std::to_string(telnet::Decoder::kMaxSubnegotiation) + " bytes: session closed");
  return true;
}

void ShellSession::run() {
  m_lastInputMs = process_clock().monotonic_ms();
  const std::string_view nego = telnet::negotiation();
  for (size_t i = 0; i < nego.size(); i += 3) send_all(m_fd, nego.substr(i, 3));
  send_all(m_fd, "\r\nWelcome to the test shell. Type 'help'.\r\n> ");

  std::string received, data;
  while (receive(received)) {
    data.clear();
    m_decoder.feed(received, data);
    if (overlong_ended()) return;
    for (const auto& action : m_editor.feed(data)) {
      switch (action.kind) {
        case LineEditor::Action::Kind::Send:
          send_all(m_fd, action.text);
          break;
        case LineEditor::Action::Kind::StopLogView:
          m_flags.stopViewLog.store(true);
          m_flags.stopTelnetTest.store(true);
          send_all(m_fd, "\r\n[Log view stopped]\r\n> ");
          break;
        case LineEditor::Action::Kind::Line:
          // An empty line makes no interpreter call but still gets a new prompt. A false answer
          // (exit, peer gone) ends the session.
          if (!action.text.empty() && !answer(m_interpreter.run(action.text))) return;
          send_all(m_fd, "\r\n>");
          break;
      }
    }
  }
}

bool ShellSession::answer(const ShellReply& reply) {
  // SessionFlags starts with this flag true, and a backquote leaves it true. It must be cleared
  // before the view, or view_log would end at once.
  if (reply.view != nullptr) m_flags.stopViewLog.store(false);
  send_all(m_fd, reply.text);
  if (reply.close) {
    ::shutdown(m_fd, SHUT_RDWR);
    return false;
  }
  if (reply.view == nullptr) return true;
  if (!view_log(*reply.view)) return false;
  // Time spent watching a view without typing does not count toward the idle limit afterwards.
  m_lastInputMs = process_clock().monotonic_ms();
  send_all(m_fd, reply.after_view);
  return true;
}

bool ShellSession::view_log(CaptureList& list) {
  char buf[kViewReceiveSize];
  std::string data;
  while (!m_flags.stopViewLog.load()) {
    pollfd pfd{m_fd, POLLIN, 0};
    // Each pass first waits up to kViewWaitMs for a key, so without typing at most one captured
    // line goes out per pass.
    if (::poll(&pfd, 1, kViewWaitMs) > 0) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return false;  // the peer left
      m_lastInputMs = process_clock().monotonic_ms();
      data.clear();
      m_decoder.feed(std::string_view(buf, static_cast<size_t>(n)), data);
      if (overlong_ended()) return false;
      // Only the backquote matters here: other keys are read and discarded, and the line editor
      // never sees them.
      if (data.find('`') != std::string::npos) {
        showinshellflag.store(false);
        m_flags.stopViewLog.store(true);
        break;
      }
    }
    std::string captured;
    uint64_t dropped = 0;
    if (list.take(captured, dropped)) {
      std::string out;
      if (dropped > 0) out.append(kEl).append("[" + std::to_string(dropped) + " lines dropped]\r\n");
      out.append(kEl).append(captured).append("\r\n");
      if (!send_all(m_fd, out)) return false;
    } else {
      process_clock().sleep_for(std::chrono::milliseconds(kViewWaitMs), &m_flags.stopViewLog);
    }
  }
  // Sent whichever way the view ended, including a stop set by another session.
  send_all(m_fd, std::string(kEl) + "\nLog view stopped. Returning to shell.\r\n> ");
  return true;
}
