// The console flusher: text written to a fully buffered stream reaches its
// reader within the flush period, in order, without the writer flushing.
#include "app/console_buffer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

std::string read_for(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ConsoleFlusher, BufferedLinesReachTheReaderWithinThePeriodInOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::setvbuf(out, nullptr, _IOFBF, 1 << 16), 0);

  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    std::fputs(line.c_str(), out);
    expected += line;
  }
  // Full buffering alone keeps it all back.
  EXPECT_EQ(read_for(fds[0], 1, std::chrono::milliseconds(150)), "");

  start_console_flusher({out}, std::chrono::milliseconds(20));
  start_console_flusher({out}, std::chrono::milliseconds(20));  // a second start does nothing
  EXPECT_EQ(read_for(fds[0], expected.size(), std::chrono::milliseconds(2000)), expected);

  std::fputs("last\n", out);
  stop_console_flusher();  // flushes once more on the way out
  EXPECT_EQ(read_for(fds[0], 5, std::chrono::milliseconds(500)), "last\n");
  std::fclose(out);
  close(fds[0]);
}

}  // namespace
