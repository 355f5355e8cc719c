#include "core/console_sink.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace {

class StdConsoleSink final : public ConsoleSink {
 public:
  void write(ConsoleStream stream, std::string_view text) override {
    std::ostream& os = stream == ConsoleStream::out ? std::cout : std::cerr;
    // One insertion of the whole text: the stream's buffer receives it in
    // one call, which the lock keeps apart from any other thread's.
    std::lock_guard lk(mu_);
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (stream == ConsoleStream::err) os.flush();
  }

 private:
  std::mutex mu_;
};

std::atomic<ConsoleSink*> g_sink{nullptr};

}  // namespace

ConsoleSink& real_console_sink() {
  static StdConsoleSink* sink = new StdConsoleSink;  // never destroyed: threads may print at exit
  return *sink;
}

ConsoleSink& console_sink() {
  ConsoleSink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr ? *s : real_console_sink();
}

void set_console_sink(ConsoleSink* sink) { g_sink.store(sink, std::memory_order_release); }

void console_write(ConsoleStream stream, std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    console_sink().write(stream, text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  console_sink().write(stream, line);
}
