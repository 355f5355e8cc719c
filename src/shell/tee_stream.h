// Console capture for the test shell: tees of std::cerr, std::clog and
// std::cout. Every character still reaches the stream's own buffer; while a
// stream's capture is switched on, its completed lines are also kept in one
// of three bounded in-memory lists that the shell's log view drains.
//
// The tees are put in place once, when the shell starts, and taken out when
// it stops (install_console_capture / remove_console_capture): switching a
// capture on and off only flips a flag, so writers on other threads never
// see a stream's buffer change under them. A tee whose stream is not
// captured forwards only and keeps any pending partial line for later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <streambuf>
#include <string>

#include "core/thread_annotations.h"

enum LogLevel : int { LOGERROR = 0, LOGWARN = 1, LOGNORMAL = 2 };

// A bounded list of captured lines, oldest first; the oldest is dropped (and
// counted) when a new line finds it full.
class CaptureList {
 public:
  static constexpr size_t kMaxLines = 10000;
  explicit CaptureList(size_t max_lines = kMaxLines) : m_maxLines(max_lines) {}

  void push(std::string line);
  // Takes the oldest line; `dropped` receives the number of lines dropped
  // since the previous take (and that count restarts). False when empty.
  bool take(std::string& line, uint64_t& dropped);
  size_t size() const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::deque<std::string> m_lines GUARDED_BY(m_mutex);
  uint64_t m_dropped GUARDED_BY(m_mutex) = 0;
  size_t m_maxLines;
};

class TeeStreamBuf : public std::streambuf {
 public:
  // A pending line longer than this is moved to its list as it stands.
  static constexpr size_t kMaxPending = 64 * 1024;

  TeeStreamBuf() = default;
  ~TeeStreamBuf() override;

  // Sets the buffer that every character goes on to and the stream served.
  void init(std::streambuf* original, LogLevel level);
  // Moves the pending text to its list, when this tee's stream is captured.
  void flushBuffer();

 protected:
  int sync() override;
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  bool captured() const;
  void capture_locked(const char* s, size_t n);
  void flushBuffer_locked();

  std::streambuf* m_originalBuf = nullptr;
  LogLevel m_level = LOGNORMAL;
  std::string m_buffer;
  std::mutex m_mutex;
};

extern TeeStreamBuf g_errorTeeBuf, g_warnTeeBuf, g_normalTeeBuf;
extern std::atomic<bool> errorOutputEnabled, warnOutputEnabled, normalOutputEnabled;
extern CaptureList errorList, warnList, normalList;

// Switch the capture of std::cerr, std::clog, std::cout.
void redirectErrorOutput(bool on);
void redirectWarnOutput(bool on);
void redirectNormalOutput(bool on);

// Puts the three tees in front of the streams' own buffers (the first call
// remembers those buffers); counted, so nested users are fine.
void install_console_capture();
// Gives the streams their own buffers back once the last user is gone.
void remove_console_capture();

// The list of "ERROR", "WARN" or "NORMAL"; nullptr for anything else.
CaptureList* getLogList(const std::string& level);
