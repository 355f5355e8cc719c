// The one console sink of the process. Everything the programs print goes
// through here as whole lines: a line is composed first and handed over in
// one piece, so a line written on one thread never lands inside another's.
//
//   console_line("[mqproducerThread] started");        // stdout
//   console_error("[Device " + id + "] link lost");     // stderr
//
// A missing final "\n" is added; a text of several lines is written in one
// piece too. Tests put a sink of their own in (FakeConsoleSink in
// tests/support) instead of capturing std::cout / std::cerr.
//
// Thread-safe. The real sink writes through std::cout / std::cerr, so the
// test shell's console capture (which tees those streams) still sees every
// line, and the block buffering of app/console_buffer still applies.
#pragma once

#include <string>
#include <string_view>

enum class ConsoleStream { out, err };

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // `text` is one or more whole lines, each ending in "\n".
  virtual void write(ConsoleStream stream, std::string_view text) = 0;
};

// The sink that writes to the process's standard streams.
ConsoleSink& real_console_sink();

// The sink in use: the real one unless another was put in.
ConsoleSink& console_sink();

// Puts `sink` in for the whole process; nullptr restores the real sink.
// The sink must outlive its use.
void set_console_sink(ConsoleSink* sink);

// Writes `text` to `stream` as whole lines (adds the final "\n" if missing).
void console_write(ConsoleStream stream, std::string_view text);

inline void console_line(std::string_view text) { console_write(ConsoleStream::out, text); }
inline void console_error(std::string_view text) { console_write(ConsoleStream::err, text); }
