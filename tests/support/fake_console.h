// A console sink for tests: keeps what the code under test prints, per
// stream, instead of writing it. Put in for the scope of the object; one put
// in while another is in (quiet() inside a test's own fake) passes every
// line on to that one too, and puts it back at the end.
#pragma once

#include <mutex>
#include <string>

#include "core/console_sink.h"

class FakeConsoleSink final : public ConsoleSink {
 public:
  FakeConsoleSink() : outer_(set_console_sink(this)) {}
  ~FakeConsoleSink() override { set_console_sink(outer_); }
  FakeConsoleSink(const FakeConsoleSink&) = delete;
  FakeConsoleSink& operator=(const FakeConsoleSink&) = delete;

  void write(ConsoleStream stream, std::string_view text) override {
    {
      std::lock_guard lk(mu_);
      (stream == ConsoleStream::out ? out_ : err_).append(text);
    }
    if (outer_ != nullptr) outer_->write(stream, text);
  }

  std::string out() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Both, as quiet() in console_capture.h gives them: out "|" err.
  std::string both() const {
    std::lock_guard lk(mu_);
    return out_ + "|" + err_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    out_.clear();
    err_.clear();
  }

 private:
  ConsoleSink* const outer_;  // the fake put in before this one, if any
  mutable std::mutex mu_;
  std::string out_, err_;
};
