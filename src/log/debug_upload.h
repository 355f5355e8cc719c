// Debug-upload requests of the platform's log command. Each request lives
// 60 s after its last renewal; the timer thread counts them down.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <pthread.h>

struct LOGEntry {
  std::string id;        // terminal or point id of the command
  std::string level;     // "terminal" or "measurepoint"
  int logtype = 2;       // 1 communication, 2 data
  int min_grade = 20000; // 10000 DEBUG, 20000 NORMAL
  int countdown = 0;     // seconds left
};

extern std::map<std::string, LOGEntry> g_log_entries;   // under g_log_mutex
extern pthread_mutex_t g_log_mutex;

// id + "|" + level + "|" + ("COM" for type 1, else "DATA").
std::string build_debug_key(const std::string& id, const std::string& level, int logtype);

// The most requests held at once, and the longest id taken: the platform
// names ids one command at a time, so without a bound a stream of commands
// with distinct or huge ids would grow the table for a minute each.
inline constexpr std::size_t kMaxDebugRequests = 1000;
inline constexpr std::size_t kMaxDebugIdBytes = 1024;

// Records (or renews) one request; a level other than "terminal" or
// "measurepoint" is ignored. A new request beyond kMaxDebugRequests, or one
// whose id is longer than kMaxDebugIdBytes, is refused with one line on
// standard error that counts the refusals so far; renewing a held request
// is always taken.
void process_log_command(const std::string& id, const std::string& level, const std::string& grade,
                         const std::string& logtype);

// One second of the countdown; expired entries are printed and erased.
void update_log_entries_countdown();
