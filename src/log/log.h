// Operator logging: a registry of log4cplus loggers keyed by text
// ("process", "terminal.<id>.COM", "monitor.<id>.<seq>.DATA", ...).
// Text sent to a key that has no logger is dropped silently. A terminal's
// and a point's loggers take at most kLoggerLinesPerWindow records per
// window (terminal_lines.h); the process logger takes all.
//
// Files live under log_root() = FRONT_PATH/<subdir>/processNo<index>/log:
// process.log, <address>/<terminal id>.log and
// <address>/monitor<J>/<point id>.log, opened only while written to, within
// a budget of open files (log_file_appender.h). Every logger also ships its
// WARN and ERROR records to the platform (see send_appender.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include "core/ledger_records.h"
#include "core/thread_annotations.h"

extern "C" {
int format_log_msg(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log4_log_with_level(const char* key, const char* text, int level);
void log_debug(const char* key, const char* text);
void log_info(const char* key, const char* text);
void log_warn(const char* key, const char* text);
void log_error(const char* key, const char* text);
void init_logger_process();
// The three read terminal_devlist: the caller holds ledgermtx.
void init_loggers() REQUIRES(ledgermtx);
void init_loggers_bydevid(const std::string& terminal_id) REQUIRES(ledgermtx);
void remove_loggers_by_terminal_id(const std::string& terminal_id) REQUIRES(ledgermtx);
}

// The size of the buffer most log texts are formatted into; a longer text is
// cut. Texts that carry a URL, a path or a request body take a larger one.
inline constexpr std::size_t kLogTextBytes = 256;

// Formats a log text as format_log_msg does (the local time, then `fmt` with
// its arguments) into at most `bytes` bytes, and writes it with `write`
// (log_debug, log_info, log_warn or log_error) to logger `key`:
//   log_format(log_error, "process", kLogTextBytes, "【ERROR】...%s", path.c_str());
void log_format(void (*write)(const char* key, const char* text), const char* key, std::size_t bytes,
                const char* fmt, ...) __attribute__((format(printf, 4, 5)));
bool create_directory_recursive(const std::string& path);

struct TypedLogger {
  log4cplus::Logger logger;
  int logtype = 2;   // 1 communication, 2 data
};

extern std::map<std::string, TypedLogger> logger_map;   // under logger_map_mutex
extern std::mutex logger_map_mutex;

// The directory of this process's log files.
std::string log_root();

// The key of a terminal's logger: suffix ".COM" (its links) or ".DATA".
std::string terminal_logger_key(const std::string& terminal_id, const char* suffix);

// Gives the log4cplus logger `name` exactly one rolling file appender
// (dir/file.log, or `appender` when given) and one shipping appender;
// appenders it had before are dropped, so a name never writes twice.
log4cplus::Logger init_logger(const std::string& name, const std::string& dir, const std::string& file,
                              log4cplus::SharedAppenderPtr appender);
log4cplus::Logger init_logger(const std::string& name, const std::string& dir, const std::string& file);

// Writes to logger `key`, past its bound, that `n` of its records were
// left out in the window that ended.
void log_left_out_line(const std::string& key, std::uint64_t n);

// Writes the count line of every terminal (console) and logger whose window
// has ended with lines left out. The device links call it from their 1 s
// timer.
void report_left_out_lines();
