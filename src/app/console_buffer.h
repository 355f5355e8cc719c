// Console output in blocks instead of one write per line.
//
// The device links print a few lines per received frame; with line
// buffering every one of them is a write() of its own. block_buffer_console()
// gives stdout and stderr full buffers and start_console_flusher() a thread
// that flushes them every kConsoleFlushMs, so a reader of the console (an operator, a
// pipe, the process-level tests) sees each line at most that much later, in
// the same order per stream. exit() flushes what is left.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

inline constexpr std::chrono::milliseconds kConsoleFlushMs{50};

// Full buffering for stdout and stderr (std::cout and std::cerr write
// through them). Call first thing in main, before any output.
void block_buffer_console();

// The flushing thread (start it after any fork the process makes of
// itself, threads do not survive one): flushes each of the streams
// every `period` until stop_console_flusher(). Starting it again while it
// runs does nothing.
// `after_flush`, when given, runs on the flushing thread after each round.
void start_console_flusher(std::vector<std::FILE*> streams, std::chrono::milliseconds period = kConsoleFlushMs,
                           std::function<void()> after_flush = {});
void stop_console_flusher();
