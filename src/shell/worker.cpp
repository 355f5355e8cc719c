/*
 * Runs the loopback shell server. startServer binds, installs console capture and starts the
 * accept and periodic threads; stopServer undoes these in reverse. acceptLoop polls with a timeout
 * so it notices running going false, admits up to kMaxSessions descriptors into m_sessionFds and
 * gives each one a detached thread. endSession removes and closes a descriptor under
 * m_sessionMutex and signals m_sessionCv, which the destructor waits on. m_stopping cuts short the
 * back-off and periodic sleeps.
 */
#include "shell/worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "shell/load_tests.h"
#include "shell/shell_interpreter.h"
#include "shell/shell_program.h"
#include "shell/tee_stream.h"

namespace {

constexpr int kPollMs = 200;
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffMaxMs = 2000;
// Keepalive probes after a minute of silence, every 10 s, six of them: a
// client that vanished is noticed within about two minutes.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 6;

void keep_alive(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

}  // namespace

Worker::Worker(const ShellHost* host) : m_host(host) {}

// stopServer runs first so no new descriptor joins the set. Shutting each socket down lets its
// session end and call endSession, and the wait releases the lock so endSession can take it.
Worker::~Worker() {
  stopServer();
  std::unique_lock<std::mutex> lk(m_sessionMutex);
  for (const int fd : m_sessionFds) ::shutdown(fd, SHUT_RDWR);
  m_sessionCv.wait(lk, [this] { return m_sessionFds.empty(); });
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
  // With port 0, getsockname reports the port the kernel chose, and that is what m_port stores.
  socklen_t len = sizeof addr;
  // The range test runs before bind, so a value such as 70000 is never bound as its 16-bit wrap,
  // 4464.
  if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 5) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return false;
  }
  listenFD = fd;
  m_port.store(ntohs(addr.sin_port));
  install_console_capture();
  m_stopping.store(false);
  running.store(true);
  // running is already true, so if a thread cannot be created, stopServer closes the socket and
  // removes the capture.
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
  // The exchange lets only one caller tear down; any later or concurrent call returns at once.
  if (!running.exchange(false)) return;
  m_stopping.store(true);
  m_tests.hold_stop(true);
  ::shutdown(listenFD, SHUT_RDWR);
  // Threads are joined before the listening descriptor is closed, so acceptLoop never polls a
  // closed or reused number.
  if (serverThread.joinable()) serverThread.join();
  if (periodicThread.joinable()) periodicThread.join();
  m_tests.hold_stop(false);
  ::close(listenFD);
  listenFD = -1;
  remove_console_capture();
}

int Worker::sessionCount() const {
  std::lock_guard<std::mutex> lk(m_sessionMutex);
  return static_cast<int>(m_sessionFds.size());
}

void Worker::refuse(int fd) {
  ShellSession::send_all(fd, "\r\033[KToo many sessions (at most " + std::to_string(kMaxSessions) +
                                 "); try again later.\r\n");
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void Worker::acceptLoop() {
  int backoff_ms = 0;
  while (running.load()) {
    pollfd pfd{listenFD, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kPollMs);
    // Checked again after the wait, so a stop during poll does not accept one more client.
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
      process_clock().sleep_for(std::chrono::milliseconds(backoff_ms), &m_stopping);
      continue;
    }
    backoff_ms = 0;
    {
      std::lock_guard<std::mutex> lk(m_sessionMutex);
      // The count and the insert share the lock endSession uses, so the limit holds while sessions
      // end concurrently.
      if (static_cast<int>(m_sessionFds.size()) >= kMaxSessions) {
        refuse(fd);
        continue;
      }
      m_sessionFds.insert(fd);
    }
    keep_alive(fd);
    try {
      std::thread(&Worker::sessionThread, this, fd).detach();
    } catch (const std::system_error&) {
      // The session never started, so endSession undoes the insert and closes the descriptor.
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
    ShellInterpreter interpreter(shell_program().commands, m_host, m_tests);
    ShellSession session(fd, interpreter, m_flags);
    session.run();
  } catch (const std::exception& e) {
    console_error(std::string("[testshell] session ended: ") + e.what());
  }
  // Runs after the catch, so the descriptor is released whether run returns or throws.
  endSession(fd);
}

void Worker::doPeriodicTask() {
  while (running.load()) {
    m_tests.with_run_lock([this] {
      console_line("[PeriodicTask] G_TEST_NUM = " + std::to_string(G_TEST_NUM) +
                   ", G_TEST_TYPE = " + std::to_string(G_TEST_TYPE));
      // The status line is printed every period, even when no test runs.
      if (G_TEST_NUM == 0) return;
      console_line("[PeriodicTask] Executing rocketmq_test_300()");
      try {
        rocketmq_test_300(G_TEST_NUM, g_front_seg_index, G_TEST_TYPE, m_host, *shell_program().load_test,
                          &m_tests.stop_flag());
      } catch (const std::exception& e) {
        console_error(std::string("[PeriodicTask] load test failed: ") + e.what());
      }
    });
    // The sleep is outside the run lock, and m_stopping spares stopServer a wait of up to 60 s.
    process_clock().sleep_for(std::chrono::seconds(kPeriodSeconds), &m_stopping);
  }
}
