#include "shell/shell_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/clock.h"
#include "shell/tee_stream.h"

std::atomic<bool> showinshellflag{false};

namespace {

constexpr std::string_view kEl = "\r\033[K";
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
  char buf[kReceiveSize];
  while (true) {
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received.assign(buf, static_cast<size_t>(n));
    return true;
  }
}

void ShellSession::run() {
  const std::string_view nego = telnet::negotiation();
  for (size_t i = 0; i < nego.size(); i += 3) send_all(m_fd, nego.substr(i, 3));
  send_all(m_fd, "\r\nWelcome to the test shell. Type 'help'.\r\n> ");

  std::string received, data;
  while (receive(received)) {
    data.clear();
    m_decoder.feed(received, data);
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
          if (!action.text.empty() && !answer(m_interpreter.run(action.text))) return;
          send_all(m_fd, "\r\n>");
          break;
      }
    }
  }
}

bool ShellSession::answer(const ShellReply& reply) {
  if (reply.view != nullptr) m_flags.stopViewLog.store(false);
  send_all(m_fd, reply.text);
  if (reply.close) {
    ::shutdown(m_fd, SHUT_RDWR);
    return false;
  }
  if (reply.view == nullptr) return true;
  if (!view_log(*reply.view)) return false;
  send_all(m_fd, reply.after_view);
  return true;
}

bool ShellSession::view_log(CaptureList& list) {
  char buf[kViewReceiveSize];
  std::string data;
  while (!m_flags.stopViewLog.load()) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, kViewWaitMs) > 0) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return false;  // the peer left
      data.clear();
      m_decoder.feed(std::string_view(buf, static_cast<size_t>(n)), data);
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
  send_all(m_fd, std::string(kEl) + "\nLog view stopped. Returning to shell.\r\n> ");
  return true;
}
