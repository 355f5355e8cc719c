
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "core/console_sink.h"

// The lines one thread has buffered: their bytes back to back and, per line,
// where it lies, its stream and its place in the sink's sequence. The
// thread's own appends and the flusher's take are the only users of `mu`, so
// it is free but for the moment of a take.
struct StreamConsoleSink::ThreadLines {
  struct Line {
    std::uint64_t seq;
    std::size_t offset;
    std::size_t size;
    ConsoleStream stream;
  };
  std::mutex mu;
  std::string bytes;
  std::vector<Line> lines;
  bool gone = false;  // the thread has ended: dropped once taken
  // Emptied buffers the flusher hands back, so a thread that writes steadily
  // appends into memory it already has instead of fresh pages every period.
  std::string spare_bytes;
  std::vector<Line> spare_lines;
};

// What one flush took from one thread.
struct StreamConsoleSink::Taken {
  std::string bytes;
  std::vector<ThreadLines::Line> lines;
};

namespace {

std::atomic<std::uint64_t> g_next_sink_id{1};

// A spare buffer larger than this after a burst is let go instead of kept.
constexpr std::size_t kMaxSpareBytes = 1 << 20;

// This thread's buffer of the sink it last wrote to. A thread that ends marks
// its buffer gone, so the sink drops it after the next flush.
struct ThreadSlot {
  std::uint64_t sink_id = 0;
  void* lines = nullptr;          // the ThreadLines, kept alive by `keep`
  std::shared_ptr<void> keep;
  void (*release)(void*) = nullptr;
  ~ThreadSlot() {
    if (release != nullptr) release(lines);
  }
};
thread_local ThreadSlot t_slot;

}  // namespace

StreamConsoleSink::StreamConsoleSink(std::ostream& out, std::ostream& err, std::size_t max_buffered)
    : out_(out), err_(err), max_buffered_(max_buffered), id_(g_next_sink_id.fetch_add(1)) {}

StreamConsoleSink::~StreamConsoleSink() { stop_buffering(); }

StreamConsoleSink::ThreadLines& StreamConsoleSink::lines_of_this_thread() {
  if (t_slot.sink_id == id_) return *static_cast<ThreadLines*>(t_slot.lines);
  if (t_slot.release != nullptr) t_slot.release(t_slot.lines);
  auto lines = std::make_shared<ThreadLines>();
  {
    std::lock_guard lk(threads_mu_);
    threads_.push_back(lines);
  }
  t_slot.sink_id = id_;
  t_slot.lines = lines.get();
  t_slot.keep = lines;
  t_slot.release = [](void* p) {
    auto* l = static_cast<ThreadLines*>(p);
    std::lock_guard lk(l->mu);
    l->gone = true;
  };
  return *lines;
}

namespace {

std::uint64_t count_lines(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

void StreamConsoleSink::begin_round(ConsoleStream stream) {
  const std::uint64_t n = lost_[stream == ConsoleStream::err];
  if (n == 0) return;
  std::ostream& os = stream == ConsoleStream::out ? out_ : err_;
  os << "\n[console] " + std::to_string(n) + " line(s) lost: writing this stream failed\n";
}

void StreamConsoleSink::end_round(ConsoleStream stream, std::uint64_t lines) {
  std::ostream& os = stream == ConsoleStream::out ? out_ : err_;
  std::uint64_t& lost = lost_[stream == ConsoleStream::err];
  if (os) {
    lost = 0;   // the notice went out with the round
    return;
  }
  // Left failed, the stream would take no further line at all.
  os.clear();
  lost += lines;
  lost_total_.fetch_add(lines);
}

void StreamConsoleSink::write_now(ConsoleStream stream, std::string_view text) {
  std::ostream& os = stream == ConsoleStream::out ? out_ : err_;
  // One insertion of the whole text: the stream's buffer receives it in
  // one call, which the lock keeps apart from any other thread's.
  std::lock_guard lk(stream_mu_);
  begin_round(stream);
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (stream == ConsoleStream::err) os.flush();
  end_round(stream, count_lines(text));
}

void StreamConsoleSink::write(ConsoleStream stream, std::string_view text) {
  if (!buffered_.load(std::memory_order_acquire)) {
    write_now(stream, text);
    return;
  }
  ThreadLines& mine = lines_of_this_thread();
  std::unique_lock lk(mine.mu);
  // Checked again under the thread's lock: stop_buffering() takes every
  // thread's lock after clearing the flag, so a line is either taken by its
  // last flush or written at once, never left behind.
  if (!buffered_.load(std::memory_order_acquire)) {
    lk.unlock();
    write_now(stream, text);
    return;
  }
  if (buffered_bytes_.fetch_add(text.size()) + text.size() > max_buffered_) {
    buffered_bytes_.fetch_sub(text.size());
    left_out_.fetch_add(1);
    left_out_total_.fetch_add(1);
    lk.unlock();
    note_line();  // the flush that takes the lines says what was left out
    return;
  }
  mine.lines.push_back({seq_.fetch_add(1), mine.bytes.size(), text.size(), stream});
  mine.bytes.append(text);
  lk.unlock();
  note_line();
}

void StreamConsoleSink::note_line() {
  // Read first: while lines are pending the flag's cache line stays shared
  // and a line costs no atomic write.
  if (!lines_pending_.load(std::memory_order_relaxed) && !lines_pending_.exchange(true)) {
    // The lock orders this after a waiter's look at the flag.
    { std::lock_guard lk(wait_mu_); }
    wait_cv_.notify_one();
  }
}

bool StreamConsoleSink::wait_for_lines(std::chrono::milliseconds limit) {
  std::unique_lock lk(wait_mu_);
  return wait_cv_.wait_for(lk, limit, [this] { return lines_pending_.load(); });
}

void StreamConsoleSink::wake_line_waiter() {
  lines_pending_.store(true);
  { std::lock_guard lk(wait_mu_); }
  wait_cv_.notify_all();
}

void StreamConsoleSink::start_buffering() { buffered_.store(true, std::memory_order_release); }

void StreamConsoleSink::stop_buffering() {
  buffered_.store(false, std::memory_order_release);
  flush();
}

void StreamConsoleSink::flush() {
  std::lock_guard lk(flush_mu_);
  flush_locked();
}

void StreamConsoleSink::try_flush() {
  std::unique_lock lk(flush_mu_, std::try_to_lock);
  if (lk.owns_lock()) flush_locked();
}

void StreamConsoleSink::flush_locked() {
  // Cleared before the take: a line buffered after it sets the flag again.
  lines_pending_.store(false);
  std::vector<std::shared_ptr<ThreadLines>> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads = threads_;
  }
  // Take every thread's lines (the thread's lock is held for a few swaps:
  // its buffers come here, its spares, emptied by the last flush, go back),
  // then write them in sequence order.
  taken_.resize(threads.size());
  std::vector<const ThreadLines*> gone;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    ThreadLines& t = *threads[i];
    Taken& into = taken_[i];
    into.bytes.clear();
    into.lines.clear();
    std::lock_guard lk(t.mu);
    into.bytes.swap(t.bytes);
    into.lines.swap(t.lines);
    t.bytes.swap(t.spare_bytes);
    t.lines.swap(t.spare_lines);
    if (t.gone) gone.push_back(&t);
  }
  if (!gone.empty()) {
    std::lock_guard lk(threads_mu_);
    std::erase_if(threads_, [&](const auto& t) { return std::find(gone.begin(), gone.end(), t.get()) != gone.end(); });
  }

  // Merge by sequence: each thread's lines are in order already, so the
  // merge takes, again and again, the thread whose next line comes first.
  std::size_t total = 0;
  std::vector<std::size_t> next(threads.size(), 0);
  {
    std::lock_guard lk(stream_mu_);
    ConsoleStream last = ConsoleStream::out;
    bool wrote = false;
    std::uint64_t lines[2] = {0, 0};   // written to each stream in this round
    for (;;) {
      std::size_t pick = threads.size();
      for (std::size_t i = 0; i < threads.size(); ++i) {
        if (next[i] < taken_[i].lines.size() &&
            (pick == threads.size() || taken_[i].lines[next[i]].seq < taken_[pick].lines[next[pick]].seq)) {
          pick = i;
        }
      }
      if (pick == threads.size()) break;
      const ThreadLines::Line& l = taken_[pick].lines[next[pick]++];
      std::ostream& os = l.stream == ConsoleStream::out ? out_ : err_;
      if (wrote && l.stream != last) (last == ConsoleStream::out ? out_ : err_).flush();
      const std::string_view text(taken_[pick].bytes.data() + l.offset, l.size);
      std::uint64_t& n = lines[l.stream == ConsoleStream::err];
      if (n == 0) begin_round(l.stream);
      n += count_lines(text);
      os.write(text.data(), static_cast<std::streamsize>(text.size()));
      last = l.stream;
      wrote = true;
      total += l.size;
    }
    if (const std::uint64_t n = left_out_.exchange(0); n != 0) {
      if (lines[1]++ == 0) begin_round(ConsoleStream::err);
      err_ << "[console] " + std::to_string(n) + " line(s) left out: the console could not keep up\n";
    }
    for (ConsoleStream s : {ConsoleStream::out, ConsoleStream::err}) {
      const std::uint64_t n = lines[s == ConsoleStream::err];
      if (n == 0) continue;
      (s == ConsoleStream::out ? out_ : err_).flush();
      end_round(s, n);
    }
  }
  // Counted free only once written: while a reader of the console is slow
  // (a full pipe), what waits here still counts against the bound.
  buffered_bytes_.fetch_sub(total);

  // The emptied buffers become the threads' spares (unless a burst made
  // them large).
  for (std::size_t i = 0; i < threads.size(); ++i) {
    Taken& t = taken_[i];
    if (t.bytes.capacity() > kMaxSpareBytes) {
      t = Taken{};
      continue;
    }
    t.bytes.clear();
    t.lines.clear();
    ThreadLines& to = *threads[i];
    std::lock_guard lk(to.mu);
    to.spare_bytes.swap(t.bytes);
    to.spare_lines.swap(t.lines);
  }
}

namespace {

std::atomic<ConsoleSink*> g_sink{nullptr};

std::string vformat(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string text;
  if (n < 0) {
    va_end(again);
    return text;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

StreamConsoleSink& real_console_sink() {
  static auto* sink = new StreamConsoleSink(std::cout, std::cerr);  // never destroyed: threads may print at exit
  return *sink;
}

void flush_console() { real_console_sink().flush(); }

ConsoleSink& console_sink() {
  ConsoleSink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr ? *s : real_console_sink();
}

ConsoleSink* set_console_sink(ConsoleSink* sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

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

void console_linef(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  console_write(ConsoleStream::out, text);
}

void console_errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  console_write(ConsoleStream::err, text);
}

// ---- ConsoleText -----------------------------------------------------------

ConsoleText::~ConsoleText() {
  if (os_) text_ = os_->str();
  if (!text_.empty()) console_write(stream_, text_);
}

std::ostream& ConsoleText::to_stream() {
  if (!os_) {
    os_ = std::make_unique<std::ostringstream>();
    *os_ << text_;
    text_.clear();
  }
  return *os_;
}

ConsoleText& ConsoleText::operator<<(double v) {
  if (os_ || !std::isfinite(v)) {
    to_stream() << v;
    return *this;
  }
  // std::ostream's default: like printf's "%g", six significant digits.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  text_.append(buf, r.ptr);
  return *this;
}

ConsoleText& ConsoleText::operator<<(std::ostream& (*manip)(std::ostream&)) {
  using Manip = std::ostream& (*)(std::ostream&);
  if (!os_ && manip == static_cast<Manip>(std::endl)) {
    text_.push_back('\n');
  } else if (!os_ && manip == static_cast<Manip>(std::flush)) {
    // the sink decides when text reaches the console
  } else {
    manip(to_stream());
  }
  return *this;
}

ConsoleText& ConsoleText::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
  manip(to_stream());
  return *this;
}
