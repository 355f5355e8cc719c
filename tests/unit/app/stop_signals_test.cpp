// A second stop signal ends the process at once, whatever the console does.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/stop_signals.h"
#include "core/console_sink.h"
#include "core/stop_request.h"

namespace {

// A console whose every write waits for ever, as one on a blocked pipe or a
// hung disk does: whoever writes a line, or waits for a writer, hangs.
class BlockedConsole final : public ConsoleSink {
 public:
  void write(ConsoleStream, std::string_view) override {
    for (;;) pause();
  }
};

struct SignalCase {
  int sig;
  bool first_by_signal;  // else the platform's "delete" asked for the stop
};

// In a process of its own: the stop is under way with the console blocked
// (a thread is stuck writing a line), then `c.sig` comes. A process that
// does not end within 5 s dies of SIGALRM instead, failing the test.
[[noreturn]] void second_signal_with_the_console_blocked(SignalCase c) {
  alarm(5);
  static BlockedConsole blocked;
  set_console_sink(&blocked);
  watch_stop_signals();
  std::thread([] { console_line("a line the console never takes"); }).detach();
  if (c.first_by_signal) {
    kill(getpid(), c.sig);
    while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else {
    request_stop(241, "the platform's delete command");
  }
  kill(getpid(), c.sig);
  for (;;) pause();
}

TEST(StopSignalsDeathTest, ASecondSignalEndsTheProcessAtOnceWhileTheConsoleIsBlocked) {
  // The child runs the test anew in a fresh process rather than in a fork
  // of this threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    SignalCase c;
    const char* name;
  } cases[] = {{{SIGTERM, true}, "SIGTERM"}, {{SIGINT, true}, "SIGINT"}, {{SIGHUP, false}, "SIGHUP"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EXIT(second_signal_with_the_console_blocked(k.c), ::testing::KilledBySignal(k.c.sig),
                std::string("\\[stop\\] ") + k.name + " during the orderly stop: the process ends at once");
  }
}

}  // namespace
