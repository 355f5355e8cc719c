/*
 * Keeps the table of debug-upload requests from the platform's log command, keyed by id, level and
 * log type, and counts each one down once per call to update_log_entries_countdown.
 * process_log_command turns the command's strings into a type and a grade, then inserts or renews
 * the entry. The countdown pass erases entries as they reach zero. Both functions take g_log_mutex
 * through LogMutexGuard, so they may run on different threads.
 */
#include "log/debug_upload.h"

#include <cstdint>

#include "core/console_sink.h"
#include "core/control_bytes.h"

std::map<std::string, LOGEntry> g_log_entries;
pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
constexpr int kRequestLifeSeconds = 60;

class LogMutexGuard {
 public:
  LogMutexGuard() { pthread_mutex_lock(&g_log_mutex); }
  ~LogMutexGuard() { pthread_mutex_unlock(&g_log_mutex); }
  LogMutexGuard(const LogMutexGuard&) = delete;
  LogMutexGuard& operator=(const LogMutexGuard&) = delete;
};
}  // namespace

std::string build_debug_key(const std::string& id, const std::string& level, int logtype) {
  return id + "|" + level + "|" + (logtype == 1 ? "COM" : "DATA");
}

void process_log_command(const std::string& id, const std::string& level, const std::string& grade,
                         const std::string& logtype) {
  if (level != "terminal" && level != "measurepoint") return;
  // Any logtype other than "com" becomes 2 (data), and any grade other than "DEBUG" becomes 20000.
  const int type = logtype == "com" ? 1 : 2;
  const int min_grade = grade == "DEBUG" ? 10000 : 20000;
  const std::string key = build_debug_key(id, level, type);
  LogMutexGuard guard;
  // A renewal of a held key is taken even at the bound, because it does not grow the table.
  if (id.size() > kMaxDebugIdBytes || (g_log_entries.size() >= kMaxDebugRequests && !g_log_entries.count(key))) {
    // This counter is only touched while g_log_mutex is held.
    static std::uint64_t refused = 0;
    ++refused;
    const std::string why = id.size() > kMaxDebugIdBytes
                                ? "id longer than " + std::to_string(kMaxDebugIdBytes) + " bytes: " +
                                      escape_control_bytes(id.substr(0, 64)) + "..."
                                : std::to_string(kMaxDebugRequests) + " requests held: " + escape_control_bytes(key);
    console_error("[LOG] debug-upload request refused, " + why + " (" + std::to_string(refused) +
                  " refused in all)\n");
    return;
  }
  LOGEntry& e = g_log_entries[key];
  e.id = id;
  e.level = level;
  e.logtype = type;
  e.min_grade = min_grade;
  // A renewal resets the countdown to the full 60 s, whatever was left.
  e.countdown = kRequestLifeSeconds;
}

void update_log_entries_countdown() {
  LogMutexGuard guard;
  for (auto it = g_log_entries.begin(); it != g_log_entries.end();) {
    // Only an entry going from 1 to 0 is erased. An entry already at 0 or below stays.
    if (it->second.countdown > 0 && --it->second.countdown == 0) {
      ConsoleOut() << "[LOG] debug日志上送自动关闭: " << it->first << '\n';
      // erase returns the next entry, which keeps the loop valid.
      it = g_log_entries.erase(it);
    } else {
      ++it;
    }
  }
}
