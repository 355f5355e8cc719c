// Console output in blocks instead of one write per line.
//
// The device links print a few lines per received frame; written one by one
// every line would cost a write() (and a shared lock) of its own.
// block_buffer_console() gives stdout and stderr full buffers, and
// start_console_flusher() switches the console sink to buffering
// (core/console_sink.h: each thread appends its whole lines to a buffer of
// its own) and starts a thread that writes what the threads buffered every
// kConsoleFlushMs, so a reader of the console (an operator, a pipe, the
// process-level tests) sees each line at most that much later, in the order
// the lines were written. exit() and std::terminate write what is left.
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
// itself, threads do not survive one): writes the sink's buffered lines and
// flushes each of the streams every `period` until stop_console_flusher(),
// which writes what is left and makes the sink write each line at once
// again. Starting it again while it runs does nothing. `after_flush`, when
// given, runs on the flushing thread after each round.
void start_console_flusher(std::vector<std::FILE*> streams, std::chrono::milliseconds period = kConsoleFlushMs,
                           std::function<void()> after_flush = {});
void stop_console_flusher();
