#include "app/console_buffer.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/console_sink.h"

namespace {

constexpr std::size_t kConsoleBuffer = 1 << 16;
constexpr std::chrono::milliseconds kUnnotifiedFlush{1000};

struct Flusher {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Flusher& flusher() {
  static Flusher* f = new Flusher;  // never destroyed: the thread may outlive main's statics
  return *f;
}

}  // namespace

void start_console_flusher(std::vector<std::FILE*> streams, std::chrono::milliseconds period,
                           std::function<void()> after_flush) {
  Flusher& f = flusher();
  std::lock_guard lk(f.mu);
  if (f.thread.joinable()) return;
  f.stop = false;
  real_console_sink().start_buffering();
  // exit() writes what the threads still hold before stdio's own flush.
  static const bool at_exit = [] { return std::atexit([] { real_console_sink().stop_buffering(); }) == 0; }();
  (void)at_exit;
  try {
    f.thread = std::thread([&f, streams, period, after_flush] {
      StreamConsoleSink& sink = real_console_sink();
      for (;;) {
        // Asleep while nothing is printed; the first line wakes the thread,
        // and what comes within one period goes out with it. Text written to
        // the streams past the sink is flushed at least once a second.
        sink.wait_for_lines(kUnnotifiedFlush);
        std::unique_lock lk(f.mu);
        if (f.cv.wait_for(lk, period, [&] { return f.stop; })) break;
        lk.unlock();
        sink.flush();
        for (std::FILE* s : streams) std::fflush(s);
        if (after_flush) after_flush();
      }
      real_console_sink().stop_buffering();
      for (std::FILE* s : streams) std::fflush(s);
    });
  } catch (const std::system_error& e) {
    // Not worth ending the process for: without the flusher the lines are
    // written as they come, and the streams when their buffers fill.
    real_console_sink().stop_buffering();
    console_error(std::string("[main] console flush thread not started: ") + e.what() +
                  "; console output is written when its buffer fills");
  }
}

void stop_console_flusher() {
  Flusher& f = flusher();
  std::thread t;
  {
    std::lock_guard lk(f.mu);
    f.stop = true;
    t = std::move(f.thread);
  }
  real_console_sink().wake_line_waiter();
  f.cv.notify_all();
  if (t.joinable()) t.join();
}

void block_buffer_console() {
  std::setvbuf(stdout, nullptr, _IOFBF, kConsoleBuffer);
  std::setvbuf(stderr, nullptr, _IOFBF, kConsoleBuffer);
  std::cerr << std::nounitbuf;  // else every output to std::cerr flushes stderr
  // A process that ends through std::terminate still shows what it printed
  // last, and the reason, before it aborts.
  static std::terminate_handler previous = std::set_terminate([] {
    real_console_sink().try_flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (previous != nullptr) previous();
    std::abort();
  });
}
