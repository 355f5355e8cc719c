#include "shell/shell_program.h"
#include "shell/worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "core/config.h"
#include "core/console_sink.h"
#include "app/front.h"
#include "core/process_globals.h"
#include "shell/load_tests.h"
#include "shell/tee_stream.h"

namespace {

constexpr int kPollMs = 200;
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffMaxMs = 2000;
constexpr size_t kReceiveSize = 512;

}  // namespace

Worker::Worker(Front* front) : m_front(front) {
  // The MQ tests take a Front* but may not look inside it; the Worker, which
  // belongs to the Front, tells them where its producer is.
  set_producer_check([](const Front* f) { return f->m_producer != nullptr; });
}

Worker::~Worker() {
  stopServer();
  std::unique_lock<std::mutex> lk(m_sessionMutex);
  for (const int fd : m_sessionFds) ::shutdown(fd, SHUT_RDWR);
  m_sessionCv.wait(lk, [this] { return m_sessionFds.empty(); });
}

bool Worker::sendBytes(int fd, const char* data, size_t len) {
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

bool Worker::startServer(int port) {
  if (running.load()) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 5) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return false;
  }
  listenFD = fd;
  m_port.store(ntohs(addr.sin_port));
  install_console_capture();
  running.store(true);
  try {
    serverThread = std::thread(&Worker::acceptLoop, this);
    periodicThread = std::thread(&Worker::doPeriodicTask, this);
  } catch (const std::system_error&) {
    stopServer();
    return false;
  }
  return true;
}

void Worker::stopServer() {
  if (!running.exchange(false)) return;
  ::shutdown(listenFD, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lk(m_periodicMutex);
  }
  m_periodicCv.notify_all();
  if (serverThread.joinable()) serverThread.join();
  if (periodicThread.joinable()) periodicThread.join();
  ::close(listenFD);
  listenFD = -1;
  remove_console_capture();
}

int Worker::sessionCount() const {
  std::lock_guard<std::mutex> lk(m_sessionMutex);
  return static_cast<int>(m_sessionFds.size());
}

void Worker::refuse(int fd) {
  sendStr(fd, "\r\033[KToo many sessions (at most " + std::to_string(kMaxSessions) +
                  "); try again later.\r\n");
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void Worker::acceptLoop() {
  int backoff_ms = 0;
  while (running.load()) {
    pollfd pfd{listenFD, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kPollMs);
    if (!running.load()) break;
    if (ready <= 0) continue;
    const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait before trying again instead of
      // spinning on a connection that stays queued.
      backoff_ms = backoff_ms == 0 ? kBackoffFirstMs : std::min(backoff_ms * 2, kBackoffMaxMs);
      console_error("[testshell] accept failed: errno " + std::to_string(errno) + ", retry in " +
                    std::to_string(backoff_ms) + " ms");
      std::unique_lock<std::mutex> lk(m_periodicMutex);
      m_periodicCv.wait_for(lk, std::chrono::milliseconds(backoff_ms), [this] { return !running.load(); });
      continue;
    }
    backoff_ms = 0;
    {
      std::lock_guard<std::mutex> lk(m_sessionMutex);
      if (static_cast<int>(m_sessionFds.size()) >= kMaxSessions) {
        refuse(fd);
        continue;
      }
      m_sessionFds.insert(fd);
    }
    try {
      std::thread(&Worker::sessionThread, this, fd).detach();
    } catch (const std::system_error&) {
      endSession(fd);
    }
  }
}

void Worker::endSession(int fd) {
  // The descriptor leaves the set and is closed under one lock, so the
  // destructor never shuts down a number that was reused meanwhile.
  std::lock_guard<std::mutex> lk(m_sessionMutex);
  m_sessionFds.erase(fd);
  ::close(fd);
  m_sessionCv.notify_all();
}

void Worker::sessionThread(int fd) {
  try {
    ShellSession session;
    session.fd = fd;
    const std::string_view nego = telnet::negotiation();
    for (size_t i = 0; i < nego.size(); i += 3) sendBytes(fd, nego.data() + i, 3);
    sendStr(fd, "\r\nWelcome to the test shell. Type 'help'.\r\n> ");

    char buf[kReceiveSize];
    std::string data;
    bool open = true;
    while (open) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.clear();
      session.decoder.feed(std::string_view(buf, static_cast<size_t>(n)), data);
      for (const auto& action : session.editor.feed(data)) {
        switch (action.kind) {
          case LineEditor::Action::Kind::Send:
            sendStr(fd, action.text);
            break;
          case LineEditor::Action::Kind::StopLogView:
            stopViewLog.store(true);
            g_stopTelnetTest.store(true);
            sendStr(fd, "\r\n[Log view stopped]\r\n> ");
            break;
          case LineEditor::Action::Kind::Line:
            if (!action.text.empty() && !processCommand(action.text, session)) {
              open = false;
            } else {
              printPrompt(fd);
            }
            break;
        }
        if (!open) break;
      }
    }
  } catch (const std::exception& e) {
    console_error(std::string("[testshell] session ended: ") + e.what());
  }
  endSession(fd);
}

void Worker::doPeriodicTask() {
  while (running.load()) {
    {
      std::lock_guard<std::mutex> lk(testMutex);
      console_line("[PeriodicTask] G_TEST_NUM = " + std::to_string(G_TEST_NUM) +
                  ", G_TEST_TYPE = " + std::to_string(G_TEST_TYPE));
      if (G_TEST_NUM != 0) {
        console_line("[PeriodicTask] Executing rocketmq_test_300()");
        try {
          shell_program().load_test(G_TEST_NUM, g_front_seg_index, G_TEST_TYPE, m_front);
        } catch (const std::exception& e) {
          console_error(std::string("[PeriodicTask] load test failed: ") + e.what());
        }
      }
    }
    std::unique_lock<std::mutex> lk(m_periodicMutex);
    m_periodicCv.wait_for(lk, std::chrono::seconds(kPeriodSeconds), [this] { return !running.load(); });
  }
}

void Worker::setTestNum(int num) {
  std::lock_guard<std::mutex> lk(testMutex);
  G_TEST_NUM = num;
}

void Worker::setTestType(int type) {
  std::lock_guard<std::mutex> lk(testMutex);
  G_TEST_TYPE = type;
}

void Worker::setTestlog(bool on) {
  redirectErrorOutput(on);
  redirectWarnOutput(on);
  redirectNormalOutput(on);
}
