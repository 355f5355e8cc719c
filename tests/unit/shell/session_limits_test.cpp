// How sessions end without the client saying so: 30 idle minutes (on a
// clock the test moves), an overlong telnet subnegotiation.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/load_test_control.h"
#include "shell/shell_commands.h"
#include "shell/shell_session.h"
#include "shell/worker.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

const std::string kEl = "\r\033[K";
const std::string kWelcome = "\r\nWelcome to the test shell. Type 'help'.\r\n> ";
const std::string kIdleLine = "\r\n" + kEl + "Session idle for 30 minutes: closed.\r\n";

// Monotonic time moved by the test; sleeps stay real.
class ManualClock : public Clock {
 public:
  std::uint64_t monotonic_ms() override { return now_ms.load(); }
  void advance(std::chrono::milliseconds d) { now_ms += static_cast<std::uint64_t>(d.count()); }
  std::atomic<std::uint64_t> now_ms{1'000'000};
};

// Reads until `marker` has arrived or the peer closed; returns all of it.
std::string read_until(int fd, const std::string& marker, int timeout_ms = 5000) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer has closed (a read gives end of file within the time).
bool closed_by_peer(int fd, int timeout_ms = 3000) {
  char buf[256];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(SessionLimits, IdleSessionsAreClosedAndTheirPlacesFreed) {
  FakeConsoleSink console;
  ManualClock clock;
  ScopedClock scoped(clock);
  Worker w(nullptr);
  ASSERT_TRUE(w.startServer(0));
  std::vector<int> clients;
  for (int i = 0; i < Worker::kMaxSessions; ++i) {
    clients.push_back(connect_to(w.port()));
    ASSERT_NE(read_until(clients.back(), kWelcome).find(kWelcome), std::string::npos) << i;
  }
  EXPECT_EQ(w.sessionCount(), Worker::kMaxSessions);

  // Twenty-nine minutes on, one client types; two more and the rest have
  // been silent for thirty-one.
  clock.advance(std::chrono::minutes(29));
  ASSERT_EQ(::send(clients[5], "x", 1, 0), 1);
  ASSERT_EQ(read_until(clients[5], "x"), "x");
  clock.advance(std::chrono::minutes(2));
  for (int i = 0; i < Worker::kMaxSessions; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(read_until(clients[i], kIdleLine), kIdleLine) << i;
    EXPECT_TRUE(closed_by_peer(clients[i])) << i;
  }
  for (int i = 0; i < 100 && w.sessionCount() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.sessionCount(), 1);
  const std::string out = console.out();
  size_t lines = 0;
  for (size_t at = out.find("[testshell] session idle for 30 minutes: closed\n"); at != std::string::npos;
       at = out.find("[testshell] session idle for 30 minutes: closed\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(Worker::kMaxSessions - 1));

  // The places are free again: a new client is welcomed.
  const int fresh = connect_to(w.port());
  EXPECT_NE(read_until(fresh, kWelcome).find(kWelcome), std::string::npos);
  // The one that typed is still served, until its own thirty minutes pass.
  ASSERT_EQ(::send(clients[5], "\r\n", 2, 0), 2);
  EXPECT_NE(read_until(clients[5], "\r\n>").find("\r\n>"), std::string::npos);
  clock.advance(std::chrono::minutes(30));
  EXPECT_NE(read_until(clients[5], kIdleLine).find(kIdleLine), std::string::npos);
  for (const int fd : clients) ::close(fd);
  ::close(fresh);
}

// A session over a socket pair, run on a thread of its own.
class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = sv[0];
    peer = sv[1];
    thread = std::thread([this] {
      ShellSession session(fd, interpreter, flags);
      session.run();
      ended = true;
    });
    ASSERT_NE(read_until(peer, kWelcome).find(kWelcome), std::string::npos);
  }
  void TearDown() override {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
    ::close(peer);
  }
  void send_bytes(const std::string& bytes) {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  FakeConsoleSink console;
  std::vector<ShellCommand> table = velmora_shell_commands();
  LoadTestControl tests;
  ShellInterpreter interpreter{table, nullptr, tests};
  SessionFlags flags;
  int fd = -1;
  int peer = -1;
  std::atomic<bool> ended{false};
  std::thread thread;
};

std::string subnegotiation(size_t body, bool closed) {
  std::string s = "\xff\xfa\x18";  // IAC SB TERMINAL-TYPE
  s.append(body - 1, 'x');
  if (closed) s += "\xff\xf0";
  return s;
}

TEST_F(SessionRun, SubnegotiationUpToTheBoundIsDroppedAndTheSessionGoesOn) {
  send_bytes(subnegotiation(256, true) + "rt\r\n");
  EXPECT_NE(read_until(peer, "Executed rocketmq_test_rt\r\n> \r\n>").find("rt" + kEl), std::string::npos);
  EXPECT_FALSE(ended);
}

TEST_F(SessionRun, UnterminatedSubnegotiationEndsTheSession) {
  // Sent in pieces, as a client that never sends IAC SE would.
  send_bytes(subnegotiation(200, false));
  send_bytes(std::string(100, 'y') + "help\r\n");
  const std::string line = "\r\n" + kEl + "Telnet subnegotiation longer than 256 bytes: session closed.\r\n";
  EXPECT_EQ(read_until(peer, line), line);
  for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  EXPECT_NE(console.out().find("[testshell] telnet subnegotiation longer than 256 bytes: session closed\n"),
            std::string::npos);
}

}  // namespace
