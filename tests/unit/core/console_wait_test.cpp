// The console flusher sleeps while nothing is printed: it waits for the
// first buffered line after a flush, and a stop wakes it too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "core/console_sink.h"

namespace {

using namespace std::chrono;

// True when `f` is ready within `limit`.
bool ready(std::future<void>& f, milliseconds limit) { return f.wait_for(limit) == std::future_status::ready; }

TEST(StreamConsoleSink, WaitForLinesEndsOnTheFirstLineAfterAFlushOrAWakeUp) {
  std::ostringstream out, err;
  StreamConsoleSink sink(out, err);
  sink.start_buffering();

  auto waiter = std::async(std::launch::async, [&] { sink.wait_for_lines(seconds(30)); });
  EXPECT_FALSE(ready(waiter, milliseconds(100)));  // nothing printed yet
  sink.write(ConsoleStream::out, "one\n");
  EXPECT_TRUE(ready(waiter, seconds(5)));
  // More lines before the flush need no second wake-up; the flush takes them all.
  sink.write(ConsoleStream::err, "two\n");
  EXPECT_TRUE(sink.wait_for_lines(seconds(30)));
  sink.flush();
  EXPECT_EQ(out.str(), "one\n");
  EXPECT_EQ(err.str(), "two\n");

  // After the flush the waiter sleeps again until the next line.
  waiter = std::async(std::launch::async, [&] { sink.wait_for_lines(seconds(30)); });
  EXPECT_FALSE(ready(waiter, milliseconds(100)));
  sink.write(ConsoleStream::out, "three\n");
  EXPECT_TRUE(ready(waiter, seconds(5)));
  sink.flush();

  // A stop wakes it without a line.
  waiter = std::async(std::launch::async, [&] { sink.wait_for_lines(seconds(30)); });
  EXPECT_FALSE(ready(waiter, milliseconds(100)));
  sink.wake_line_waiter();
  EXPECT_TRUE(ready(waiter, seconds(5)));
  sink.stop_buffering();
  EXPECT_EQ(out.str(), "one\nthree\n");

  // Without a line the wait ends at its limit.
  sink.flush();
  EXPECT_FALSE(sink.wait_for_lines(milliseconds(20)));
}

}  // namespace
