// A console sink for tests: keeps what the code under test prints, per
// stream, instead of writing it. Put in for the scope of the object; one put
// in while another is in (quiet() inside a test's own fake) passes every
// line on to that one too, and puts it back at the end.
#pragma once

#include <string>

#include "core/console_sink.h"
#include "core/mutex.h"

class FakeConsoleSink final : public ConsoleSink {
 public:
  // Put in only once its members exist: a worker thread may write the
  // moment it is in.
  FakeConsoleSink() {
    MutexLock lk(mu_);
    outer_ = set_console_sink(this);
  }
  ~FakeConsoleSink() override {
    ConsoleSink* outer = nullptr;
    {
      MutexLock lk(mu_);
      outer = outer_;
    }
    set_console_sink(outer);
  }
  FakeConsoleSink(const FakeConsoleSink&) = delete;
  FakeConsoleSink& operator=(const FakeConsoleSink&) = delete;

  void write(ConsoleStream stream, std::string_view text) override {
    ConsoleSink* outer = nullptr;
    {
      MutexLock lk(mu_);
      (stream == ConsoleStream::out ? out_ : err_).append(text);
      outer = outer_;
    }
    if (outer != nullptr) outer->write(stream, text);
  }

  std::string out() const {
    MutexLock lk(mu_);
    return out_;
  }
  std::string err() const {
    MutexLock lk(mu_);
    return err_;
  }
  // Both, as quiet() in console_capture.h gives them: out "|" err.
  std::string both() const {
    MutexLock lk(mu_);
    return out_ + "|" + err_;
  }
  void clear() {
    MutexLock lk(mu_);
    out_.clear();
    err_.clear();
  }

 private:
  mutable Mutex mu_;
  ConsoleSink* outer_ GUARDED_BY(mu_) = nullptr;  // the fake put in before this one, if any
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
};
