// The shell server's life cycle and socket handling.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/worker.h"
#include "support/fake_console.h"

// AddressSanitizer as gcc says it and as clang does.
#if defined(__SANITIZE_ADDRESS__)
#define WORKER_SERVER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WORKER_SERVER_TEST_ASAN 1
#endif
#endif

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(WorkerServer, StartsOnceOnLoopbackAndStops) {
  Worker w(nullptr);
  ASSERT_TRUE(w.startServer(0));
  EXPECT_GT(w.port(), 0);
  EXPECT_FALSE(w.startServer(0));
  w.stopServer();
  w.stopServer();
  ASSERT_TRUE(w.startServer(0));  // can start again after a stop
}

TEST(WorkerServer, AcceptOutOfDescriptorsBacksOff) {
#if defined(WORKER_SERVER_TEST_ASAN)
  // The sanitizer's runtime needs descriptors of its own while the limit is
  // down and ends the process; the plain build runs this test.
  GTEST_SKIP() << "needs a build without AddressSanitizer";
#endif
  Worker w(nullptr);
  ASSERT_TRUE(w.startServer(0));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(w.port()));

  FakeConsoleSink console;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor can be made
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int rc = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(rc, 0);

  // Once descriptors are back the waiting connection is served.
  char buf[16];
  EXPECT_GT(::recv(client, buf, sizeof buf, 0), 0);
  const std::string err = console.err();
  const size_t failures = count_of(err, "[testshell] accept failed: errno ");
  EXPECT_GE(failures, 2u) << err;
  EXPECT_LE(failures, 6u) << err;  // 50, 100, 200, 400, 800 ms apart
  ::close(client);
}

}  // namespace
