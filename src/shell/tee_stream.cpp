/*
 * Copies console output into bounded line lists while still passing it to the real streams.
 * install_console_capture makes TeeStreamBuf objects the buffers of std::cerr, std::clog and
 * std::cout. Each tee writes through to the saved original buffer and, when its level's flag is
 * on, gathers characters into lines that route() pushes into errorList, warnList or normalList.
 * Sessions drain those lists with CaptureList::take. An install count makes install and remove
 * calls nest.
 */
#include "shell/tee_stream.h"

#include <iostream>
#include <ostream>

#include "core/console_sink.h"

TeeStreamBuf g_errorTeeBuf, g_warnTeeBuf, g_normalTeeBuf;
std::atomic<bool> errorOutputEnabled{false}, warnOutputEnabled{false}, normalOutputEnabled{false};
CaptureList errorList, warnList, normalList;

namespace {

std::streambuf* g_originalCerrBuf = nullptr;
std::streambuf* g_originalClogBuf = nullptr;
std::streambuf* g_originalCoutBuf = nullptr;
std::mutex g_installMutex;
int g_installCount = 0;

std::ostream& stream_of(LogLevel level) {
  switch (level) {
    case LOGERROR: return std::cerr;
    case LOGWARN: return std::clog;
    default: return std::cout;
  }
}

// Which list a completed line of a tee goes to: the first enabled of the
// normal, warning and error lists that the tee's level reaches.
CaptureList* route(LogLevel level) {
  // The normal list wins whenever its flag is on: with all three flags set, an error line lands in
  // normalList. With only the error flag set, it lands in errorList.
  if (normalOutputEnabled.load()) return &normalList;
  if (level <= LOGWARN && warnOutputEnabled.load()) return &warnList;
  if (level == LOGERROR && errorOutputEnabled.load()) return &errorList;
  return nullptr;
}

}  // namespace

// ---- CaptureList ----------------------------------------------------------

void CaptureList::push(std::string line) {
  std::lock_guard<std::mutex> lk(m_mutex);
  // At the bound the oldest line is dropped and counted, so the newest m_maxLines lines remain.
  if (m_lines.size() >= m_maxLines) {
    m_lines.pop_front();
    ++m_dropped;
  }
  m_lines.push_back(std::move(line));
}

bool CaptureList::take(std::string& line, uint64_t& dropped) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_lines.empty()) return false;
  line = std::move(m_lines.front());
  m_lines.pop_front();
  // The drop count goes out with the next line taken and then restarts at zero.
  dropped = m_dropped;
  m_dropped = 0;
  return true;
}

size_t CaptureList::size() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_lines.size();
}

void CaptureList::clear() {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_lines.clear();
  m_dropped = 0;
}

// ---- TeeStreamBuf ---------------------------------------------------------

TeeStreamBuf::~TeeStreamBuf() {
  // A stream may outlive its tee (static destruction order): give it its
  // own buffer back first.
  if (m_originalBuf != nullptr && stream_of(m_level).rdbuf() == this) {
    stream_of(m_level).rdbuf(m_originalBuf);
  }
}

void TeeStreamBuf::init(std::streambuf* original, LogLevel level) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_originalBuf = original;
  m_level = level;
  m_buffer.clear();
}

bool TeeStreamBuf::captured() const {
  switch (m_level) {
    case LOGERROR: return errorOutputEnabled.load();
    case LOGWARN: return warnOutputEnabled.load();
    default: return normalOutputEnabled.load();
  }
}

void TeeStreamBuf::flushBuffer_locked() {
  if (m_buffer.empty()) return;
  // The buffer keeps the '\n' that ended the line. A line that no enabled flag routes is
  // discarded.
  if (CaptureList* list = route(m_level)) list->push(m_buffer);
  m_buffer.clear();
}

void TeeStreamBuf::flushBuffer() {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (captured()) flushBuffer_locked();
}

void TeeStreamBuf::capture_locked(const char* s, size_t n) {
  // Characters written while this level's flag is off are not kept, not even for a later line.
  if (!captured()) return;
  for (size_t i = 0; i < n; ++i) {
    m_buffer.push_back(s[i]);
    // A line longer than kMaxPending is cut into pieces of that size.
    if (s[i] == '\n' || m_buffer.size() >= kMaxPending) flushBuffer_locked();
  }
}

TeeStreamBuf::int_type TeeStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
  const char ch = traits_type::to_char_type(c);
  std::lock_guard<std::mutex> lk(m_mutex);
  // The real stream comes first; a character it refuses is neither captured nor reported as
  // written.
  if (m_originalBuf != nullptr &&
      traits_type::eq_int_type(m_originalBuf->sputc(ch), traits_type::eof())) {
    return traits_type::eof();
  }
  capture_locked(&ch, 1);
  return c;
}

std::streamsize TeeStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lk(m_mutex);
  std::streamsize written = n;
  if (m_originalBuf != nullptr) written = m_originalBuf->sputn(s, n);
  // Only what the original accepted is captured: if 10 of 16 bytes are written, 10 are captured
  // and 10 returned.
  if (written > 0) capture_locked(s, static_cast<size_t>(written));
  return written;
}

int TeeStreamBuf::sync() {
  std::lock_guard<std::mutex> lk(m_mutex);
  // A flush that fails (a full disk) fails through the tee too, so the
  // console sink hears of it and counts the lines it lost.
  const int rc = m_originalBuf != nullptr ? m_originalBuf->pubsync() : 0;
  if (captured()) flushBuffer_locked();
  return rc;
}

// ---- switches -------------------------------------------------------------

void redirectErrorOutput(bool on) { errorOutputEnabled.store(on); }
void redirectWarnOutput(bool on) { warnOutputEnabled.store(on); }
void redirectNormalOutput(bool on) { normalOutputEnabled.store(on); }

void install_console_capture() {
  std::lock_guard<std::mutex> lk(g_installMutex);
  // Only the first of nested installs swaps buffers; later installs just count.
  if (g_installCount++ > 0) return;
  struct Tee {
    std::ostream& stream;
    TeeStreamBuf& tee;
    std::streambuf*& original;
    LogLevel level;
  };
  // The console sink writes to these streams from other threads: their
  // buffers change only while it writes nothing.
  real_console_sink().with_streams_held([] {
    for (const Tee& t : {Tee{std::cerr, g_errorTeeBuf, g_originalCerrBuf, LOGERROR},
                         Tee{std::clog, g_warnTeeBuf, g_originalClogBuf, LOGWARN},
                         Tee{std::cout, g_normalTeeBuf, g_originalCoutBuf, LOGNORMAL}}) {
      // The first saved buffer is kept, so a reinstall after a removal never records a tee as the
      // original.
      if (t.original == nullptr) {
        t.original = t.stream.rdbuf();
        t.tee.init(t.original, t.level);
      }
      // Flushed first, so text already buffered goes to the console before the tee takes over.
      t.stream.flush();
      t.stream.rdbuf(&t.tee);
    }
  });
}

void remove_console_capture() {
  std::lock_guard<std::mutex> lk(g_installMutex);
  // A remove without an install does nothing. Buffers are restored only by the last matching
  // remove.
  if (g_installCount == 0 || --g_installCount > 0) return;
  real_console_sink().with_streams_held([] {
    // A stream whose buffer has been replaced by someone else since then is left alone.
    if (std::cerr.rdbuf() == &g_errorTeeBuf) std::cerr.rdbuf(g_originalCerrBuf);
    if (std::clog.rdbuf() == &g_warnTeeBuf) std::clog.rdbuf(g_originalClogBuf);
    if (std::cout.rdbuf() == &g_normalTeeBuf) std::cout.rdbuf(g_originalCoutBuf);
  });
}

CaptureList* getLogList(const std::string& level) {
  // Exact upper-case names only; any other level, DEBUG included, gives null.
  if (level == "ERROR") return &errorList;
  if (level == "WARN") return &warnList;
  if (level == "NORMAL") return &normalList;
  return nullptr;
}
