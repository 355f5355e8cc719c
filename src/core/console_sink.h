// The one console sink of the process. Everything the programs print goes
// through here as whole lines: a line is composed first and handed over in
// one piece, so a line written on one thread never lands inside another's.
//
//   console_line("[mqproducerThread] started");        // stdout
//   console_error("[Device " + id + "] link lost");     // stderr
//   ConsoleOut() << "Sent message " << n << '\n';       // composed with <<
//   console_linef("Restarting thread %d", index);        // composed printf-like
//
// A missing final "\n" is added; a text of several lines is written in one
// piece too. Tests put a sink of their own in (FakeConsoleSink in
// tests/support) instead of capturing std::cout / std::cerr.
//
// Thread-safe. The real sink writes through std::cout / std::cerr, so the
// test shell's console capture (which tees those streams) still sees every
// line. Once buffering is started (the device program does, see
// app/console_buffer.h), a line costs no flush and no shared lock: it is
// appended to a buffer of the writing thread, and flush() writes what all
// threads have buffered in blocks, in the order the lines were written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

enum class ConsoleStream { out, err };

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // `text` is one or more whole lines, each ending in "\n".
  virtual void write(ConsoleStream stream, std::string_view text) = 0;
};

// Buffered bytes the real sink holds at most between two flushes; a line that
// finds them used up is left out and counted (see StreamConsoleSink).
inline constexpr std::size_t kMaxBufferedConsoleBytes = 8u << 20;

// A sink over two output streams: the real one is over std::cout and
// std::cerr. It writes each text at once (stderr flushed) until
// start_buffering(); from then on write() only appends to the calling
// thread's buffer, and flush() writes every buffered line, runs of one stream
// in one write each, each stream flushed. Lines stay whole and keep the order
// in which they were written (one sequence over all threads). When the
// buffered bytes would pass `max_buffered`, a line is left out instead of
// blocking the writer, and the next flush says on stderr
//   [console] N line(s) left out: the console could not keep up
// A write that fails (a full disk) puts the stream in a failed state that
// would silence it for good: the sink clears it, counts the lines of that
// write as lost, and the first later write that succeeds begins, on a line
// of its own (the failure may have cut the last line), with
//   [console] N line(s) lost: writing this stream failed
class StreamConsoleSink final : public ConsoleSink {
 public:
  StreamConsoleSink(std::ostream& out, std::ostream& err, std::size_t max_buffered = kMaxBufferedConsoleBytes);
  ~StreamConsoleSink() override;  // writes what is still buffered
  StreamConsoleSink(const StreamConsoleSink&) = delete;
  StreamConsoleSink& operator=(const StreamConsoleSink&) = delete;

  void write(ConsoleStream stream, std::string_view text) override;

  void start_buffering();
  // Writes what is buffered; one flush at a time (a second caller waits).
  void flush();
  // The same, but gives up at once when another flush is running (for the
  // terminate handler, which may run on the flushing thread).
  void try_flush();
  // Writes each text at once again, after writing what is buffered.
  void stop_buffering();

  // Returns once a line was buffered since the last flush began, or
  // wake_line_waiter() was called (true), or after `limit` (false): a
  // flusher waits here while nothing is printed instead of waking every
  // period.
  bool wait_for_lines(std::chrono::milliseconds limit);
  void wake_line_waiter();

  // Lines left out since the sink was made.
  std::uint64_t left_out() const { return left_out_total_.load(); }
  // Lines lost to failed writes since the sink was made.
  std::uint64_t lost() const { return lost_total_.load(); }

  // Runs `f` while no line is being written to the streams, so it may swap
  // a stream's buffer (the test shell's console capture does).
  template <typename F>
  void with_streams_held(F&& f) {
    std::lock_guard lk(stream_mu_);
    f();
  }

 private:
  struct ThreadLines;
  struct Taken;
  ThreadLines& lines_of_this_thread();
  void write_now(ConsoleStream stream, std::string_view text);
  void note_line();
  void flush_locked();
  // Under stream_mu_: before the first write of a round to `stream`, the
  // notice of lines lost earlier; after the round (flushed), whether it
  // failed, counting its `lines` as lost then.
  void begin_round(ConsoleStream stream);
  void end_round(ConsoleStream stream, std::uint64_t lines);

  std::ostream& out_;
  std::ostream& err_;
  const std::size_t max_buffered_;
  const std::uint64_t id_;
  std::atomic<bool> buffered_{false};
  std::atomic<bool> lines_pending_{false};          // a line is buffered since the last flush began
  std::mutex wait_mu_;                              // with wait_cv_: the flusher's wait for lines
  std::condition_variable wait_cv_;
  // Each counter every writer changes on a cache line of its own, so they
  // do not slow the reads of buffered_ and of each other.
  alignas(64) std::atomic<std::uint64_t> seq_{0};
  alignas(64) std::atomic<std::size_t> buffered_bytes_{0};
  alignas(64) std::atomic<std::uint64_t> left_out_{0};  // not yet told
  std::atomic<std::uint64_t> left_out_total_{0};
  std::mutex threads_mu_;                           // guards threads_
  std::vector<std::shared_ptr<ThreadLines>> threads_;
  std::mutex flush_mu_;                             // one flush at a time
  std::vector<Taken> taken_;                        // the flusher's, kept for reuse; under flush_mu_
  std::mutex stream_mu_;                            // order: flush_mu_, then stream_mu_
  std::uint64_t lost_[2] = {0, 0};                  // under stream_mu_: per stream, not yet told
  std::atomic<std::uint64_t> lost_total_{0};
};

// The sink that writes to the process's standard streams.
StreamConsoleSink& real_console_sink();

// The sink in use: the real one unless another was put in.
ConsoleSink& console_sink();

// Writes what the real sink holds, for a process that ends without exit()'s
// handlers (_exit, std::_Exit): call it last before.
void flush_console();

// Puts `sink` in for the whole process; nullptr restores the real sink.
// Returns the sink put in before (nullptr: the real one). The sink must
// outlive its use.
ConsoleSink* set_console_sink(ConsoleSink* sink);

// Writes `text` to `stream` as whole lines (adds the final "\n" if missing).
void console_write(ConsoleStream stream, std::string_view text);

inline void console_line(std::string_view text) { console_write(ConsoleStream::out, text); }
inline void console_error(std::string_view text) { console_write(ConsoleStream::err, text); }

// printf-like composition of one text, then console_line / console_error.
void console_linef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void console_errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A console text composed with << the way std::ostream formats it, written
// through console_write when the object ends (for a temporary: at the end of
// the statement). Text, characters and numbers are appended directly; the
// first manipulator or other value moves the composition onto a string
// stream, so std::setw, std::hex and a type's own operator<< behave as on
// std::cout. Nothing is written when nothing was composed.
class ConsoleText {
 public:
  explicit ConsoleText(ConsoleStream stream) : stream_(stream) {}
  ~ConsoleText();
  ConsoleText(const ConsoleText&) = delete;
  ConsoleText& operator=(const ConsoleText&) = delete;

  template <typename T>
  ConsoleText& operator<<(const T& v) {
    using D = std::decay_t<T>;
    if (os_) {
      *os_ << v;
    } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
      text_.append(v);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      if (v != nullptr) text_.append(v);
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
      text_.append(v);
    } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, signed char> ||
                         std::is_same_v<D, unsigned char>) {
      text_.push_back(static_cast<char>(v));
    } else if constexpr (std::is_same_v<D, bool>) {
      text_.push_back(v ? '1' : '0');
    } else if constexpr (std::is_integral_v<D>) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      text_.append(buf, r.ptr);
    } else {
      to_stream() << v;
    }
    return *this;
  }
  ConsoleText& operator<<(double v);
  ConsoleText& operator<<(float v) { return *this << static_cast<double>(v); }
  ConsoleText& operator<<(std::ostream& (*manip)(std::ostream&));
  ConsoleText& operator<<(std::ios_base& (*manip)(std::ios_base&));

 private:
  std::ostream& to_stream();

  ConsoleStream stream_;
  std::string text_;
  std::unique_ptr<std::ostringstream> os_;
};

struct ConsoleOut : ConsoleText {
  ConsoleOut() : ConsoleText(ConsoleStream::out) {}
};
struct ConsoleErr : ConsoleText {
  ConsoleErr() : ConsoleText(ConsoleStream::err) {}
};
