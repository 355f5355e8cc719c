// The log files of terminals and points, within a budget of descriptors.
//
// A process serves thousands of terminals and points, each with its own log
// file, while its descriptor limit may be a few thousand, most of them
// needed for the device links. So no appender keeps its file open: a record
// opens the file (append mode) when it is not open, and the process keeps at
// most open_log_file_limit() files open at once, closing the one used least
// recently to make room. Every record is still written, to the file of its
// logger, whatever was closed in between.
//
// Each file rolls over as a log4cplus RollingFileAppender does: once it has
// grown past kLogFileMaxBytes it becomes name.1 (name.1 becomes name.2, the
// old name.2 goes) and a new file is begun.
//
// A file that cannot be opened or written (no descriptor, no permission,
// full disk) is reported once on standard error,
//   [LOG] Unable to open file: <path> (<reason>); its records are dropped until it is written again
// its records are counted, and once it is written again one line tells how
// many were lost. Thread-safe: records of different files are written at
// once; the set of open files has a lock of its own, taken last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <log4cplus/appender.h>

inline constexpr std::uint64_t kLogFileMaxBytes = 1048576;
inline constexpr int kLogFileBackups = 2;
// Fewer open files than this would close and open a file for nearly every
// record; the budget never goes below it.
inline constexpr std::size_t kMinOpenLogFiles = 16;

// How many log files may be open at once; at least kMinOpenLogFiles. Files
// open beyond a lowered limit are closed at once.
void set_open_log_file_limit(std::size_t limit);
std::size_t open_log_file_limit();
// How many are open now.
std::size_t open_log_files();

// An appender writing records (through its layout) to `path`, opened on
// demand within the budget above. The directory must exist.
log4cplus::SharedAppenderPtr make_log_file_appender(const std::string& path);
