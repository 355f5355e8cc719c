/*
 * Builds the log4cplus loggers of the process, of each terminal and of each of its monitoring
 * points, and routes text to them by key. Each terminal and point gets a directory under
 * log_root() and one file appender, shared by its ".COM" and ".DATA" loggers; each logger also
 * feeds a SendAppender. logger_map holds key-to-logger entries under logger_map_mutex.
 * log4_log_with_level looks up a key and, for any key but "process", passes the line through the
 * terminal line limiter, writing a summary line for what it left out. init_loggers and
 * init_loggers_bydevid build loggers from terminal_devlist, and remove_loggers_by_terminal_id
 * drops them.
 */
#include "log/log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loggingmacros.h>

#include "core/clock.h"
#include "core/console_sink.h"
#include "core/program_role.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/safe_name.h"
#include "log/log_file_appender.h"
#include "log/send_appender.h"
#include "log/terminal_lines.h"

// Each entry holds a logger and its type (1 communication, 2 data). The helpers below hold the
// mutex only for the lookup or change, never while writing.
std::map<std::string, TypedLogger> logger_map;
std::mutex logger_map_mutex;

namespace {

constexpr const char* kPattern = "%D{%Y-%m-%d %H:%M:%S} [%p] [%c] %m%n";

// call_once makes log4cplus initialise exactly once, even when the first loggers are made on
// several threads.
void ensure_log4cplus() {
  static std::once_flag once;
  std::call_once(once, [] { log4cplus::initialize(); });
}

log4cplus::SharedAppenderPtr make_file_appender(const std::string& path) {
  log4cplus::SharedAppenderPtr app = make_log_file_appender(path);
  app->setName(path);
  app->setLayout(std::make_unique<log4cplus::PatternLayout>(kPattern));
  return app;
}

bool is_registered(const std::string& key) {
  std::lock_guard<std::mutex> lock(logger_map_mutex);
  return logger_map.count(key) != 0;
}

void register_logger(const std::string& key, const log4cplus::Logger& logger, int logtype) {
  std::lock_guard<std::mutex> lock(logger_map_mutex);
  // Registering a key again replaces its logger.
  logger_map[key] = TypedLogger{logger, logtype};
}

// The logger is copied out so that the caller writes to it after the lock is released.
bool find_logger(const std::string& key, log4cplus::Logger& out) {
  std::lock_guard<std::mutex> lock(logger_map_mutex);
  auto it = logger_map.find(key);
  if (it == logger_map.end()) return false;
  out = it->second.logger;
  return true;
}

void unregister_logger(const std::string& key) {
  // The logger is copied out under the lock, and its appenders are removed only after the lock is
  // released.
  log4cplus::Logger logger;
  {
    std::lock_guard<std::mutex> lock(logger_map_mutex);
    auto it = logger_map.find(key);
    if (it == logger_map.end()) return;
    logger = it->second.logger;
    logger_map.erase(it);
  }
  terminal_logger_limiter().forget(key);
  // Dropping the last reference to a shared file appender closes the file.
  logger.removeAllAppenders();
}

// Terminal ids, point ids and addresses come from the web service and from
// MQ messages; each becomes a path component only after this check.
bool safe_component(const std::string& what, const std::string& value) {
  if (is_safe_name_component(value)) return true;
  ConsoleErr() << "[LOG] refused " << what << " \"" << value << "\" as a log path component" << '\n';
  return false;
}

// A terminal's log directory is named after its address; an address that is
// empty or no safe name ("N/A" when the ledger lacks one) uses "unknown".
std::string terminal_dir_name(const terminal_dev& dev) {
  // An empty address gives "unknown", a safe one is used as it stands, and any other gives
  // "unknown".
  if (dev.addr_str.empty() || is_safe_name_component(dev.addr_str)) {
    return dev.addr_str.empty() ? std::string("unknown") : dev.addr_str;
  }
  return "unknown";
}

std::string terminal_dir(const terminal_dev& dev) { return log_root() + "/" + terminal_dir_name(dev); }

std::string terminal_key(const std::string& id, const char* suffix) { return terminal_logger_key(id, suffix); }

std::string monitor_key(const std::string& id, const ledger_monitor& mon, const char* suffix) {
  return program_role().monitor_logger_key(id, mon.monitor_id, mon.logical_device_seq, suffix);
}

bool terminal_paths_safe(const terminal_dev& dev) {
  if (!safe_component("terminal id", dev.terminal_id)) return false;
  // An unsafe address only draws a warning; only an unsafe terminal id stops the terminal's
  // loggers.
  if (!dev.addr_str.empty() && !is_safe_name_component(dev.addr_str)) {
    ConsoleErr() << "[LOG] terminal " << dev.terminal_id << ": address \"" << dev.addr_str
                 << "\" is no directory name; its logs go to \"unknown\"" << '\n';
  }
  return true;
}

void create_terminal_loggers(const terminal_dev& dev) {
  const std::string dir = terminal_dir(dev);
  create_directory_recursive(dir);
  // Both loggers share this appender, so communication and data lines interleave in one "<terminal
  // id>.log".
  auto app = make_file_appender(dir + "/" + dev.terminal_id + ".log");
  auto com = init_logger(terminal_key(dev.terminal_id, ".COM"), dir, dev.terminal_id, app);
  auto data = init_logger(terminal_key(dev.terminal_id, ".DATA"), dir, dev.terminal_id, app);
  register_logger(terminal_key(dev.terminal_id, ".COM"), com, 1);
  register_logger(terminal_key(dev.terminal_id, ".DATA"), data, 2);
  char buf[256];
  format_log_msg(buf, sizeof(buf), "【WARN】终端id:%s终端级日志初始化完毕", dev.terminal_id.c_str());
  // Written through log_warn, so this first line passes the line limiter like any other.
  log_warn(terminal_key(dev.terminal_id, ".DATA").c_str(), buf);
}

void create_monitor_loggers(const terminal_dev& dev, const ledger_monitor& mon, size_t j) {
  if (!safe_component("monitor id", mon.monitor_id)) return;
  // The directory number is the point's position in dev.line, counting points skipped for an empty
  // id. For example, the third entry writes to "monitor2".
  const std::string dir = terminal_dir(dev) + "/monitor" + std::to_string(j);
  create_directory_recursive(dir);
  auto app = make_file_appender(dir + "/" + mon.monitor_id + ".log");
  const std::string com_key = monitor_key(dev.terminal_id, mon, ".COM");
  const std::string data_key = monitor_key(dev.terminal_id, mon, ".DATA");
  register_logger(com_key, init_logger(com_key, dir, mon.monitor_id, app), 1);
  register_logger(data_key, init_logger(data_key, dir, mon.monitor_id, app), 2);
  char buf[256];
  format_log_msg(buf, sizeof(buf), "【WARN】监测点:%s - id:%s监测点级日志初始化完毕", mon.monitor_name.c_str(),
                 mon.logical_device_seq.c_str());
  log_warn(data_key.c_str(), buf);
}

}  // namespace

std::string terminal_logger_key(const std::string& terminal_id, const char* suffix) {
  return "terminal." + terminal_id + suffix;
}

std::string log_root() {
  // The process index gives each process its own tree: index 3 logs under ".../processNo3/log".
  return FRONT_PATH + "/" + subdir + "/processNo" + std::to_string(g_front_seg_index) + "/log";
}

void log_left_out_line(const std::string& key, std::uint64_t n) {
  log4cplus::Logger logger;
  if (!find_logger(key, logger)) return;
  char buf[256];
  // The window is stated in whole seconds, from kTerminalLineWindowMs / 1000.
  format_log_msg(buf, sizeof(buf), "【WARN】日志过多,最近%llu秒内省略了%llu条日志",
                 static_cast<unsigned long long>(kTerminalLineWindowMs / 1000), static_cast<unsigned long long>(n));
  // forcedLog skips the level check, and this path skips the limiter, so the summary line itself
  // is never left out.
  logger.forcedLog(log4cplus::WARN_LOG_LEVEL, buf);
}

log4cplus::Logger init_logger(const std::string& name, const std::string& dir, const std::string& file,
                              log4cplus::SharedAppenderPtr appender) {
  ensure_log4cplus();
  create_directory_recursive(dir);
  log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
  // With no appender given, the logger gets a file of its own, dir/file.log.
  if (!appender) appender = make_file_appender(dir + "/" + file + ".log");
  // getInstance returns the same logger for the same name, so old appenders are removed first.
  // Without this, calling it again would write each line twice.
  logger.removeAllAppenders();
  logger.addAppender(appender);
  logger.addAppender(log4cplus::SharedAppenderPtr(new SendAppender()));
  logger.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
  // Records go to this logger's own appenders only, never to the root's.
  logger.setAdditivity(false);
  return logger;
}

log4cplus::Logger init_logger(const std::string& name, const std::string& dir, const std::string& file) {
  return init_logger(name, dir, file, log4cplus::SharedAppenderPtr());
}

void report_left_out_lines() {
  report_left_out_console_lines();
  // Each key with lines left out gets one summary line in its own log.
  for (const auto& [key, n] : terminal_logger_limiter().take_left_out()) log_left_out_line(key, n);
}

bool create_directory_recursive(const std::string& path) {
  // A path that already exists (stat succeeds) counts as made. EEXIST from another thread or
  // process creating it at the same moment is not an error.
  auto make = [](const std::string& prefix) {
    if (prefix.empty()) return true;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) return true;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      console_error("mkdir failed: " + prefix + ": " + std::strerror(err));
      return false;
    }
    return true;
  };
  // The search starts at index 1, so the leading slash of an absolute path is skipped. For
  // "/a/b/c", it makes "/a", then "/a/b", then the whole path.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (!make(path.substr(0, pos))) return false;
  }
  return make(path);
}

namespace {

int vformat_log_msg(char* buf, size_t size, const char* fmt, va_list ap) {
  // No buffer or no room: nothing is written and 0 is returned.
  if (buf == nullptr || size == 0) return 0;
  std::time_t now = process_time_t();
  std::tm tm_now{};
  localtime_r(&now, &tm_now);
  // strftime returns 0 when the time does not fit; the text then starts at the buffer's beginning
  // with no time.
  size_t prefix = std::strftime(buf, size, "%Y-%m-%d %H:%M:%S ", &tm_now);
  if (prefix == 0) buf[0] = '\0';
  // n is the length the text needed, not what was written, so a caller can compare it with the
  // size to see a cut.
  int n = std::vsnprintf(buf + prefix, size - prefix, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) >= size - prefix) {
    // Cut back to the last whole UTF-8 character, so a truncated text never
    // ends in half a character.
    size_t end = size - 1;  // position of the terminating zero
    size_t start = end;
    while (start > prefix && (static_cast<unsigned char>(buf[start - 1]) & 0xC0) == 0x80) --start;
    if (start > prefix) {
      unsigned char lead = static_cast<unsigned char>(buf[start - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // Example: a 3-byte character whose lead sits two bytes before the zero gives end - (start -
      // 1) = 2 < 3, so the lead becomes the zero. With all three bytes present the difference is 3
      // and the character stays.
      if (end - (start - 1) < need) buf[start - 1] = '\0';
    }
  }
  return n;
}

}  // namespace

extern "C" {

int format_log_msg(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vformat_log_msg(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

void log4_log_with_level(const char* key, const char* text, int level) {
  // A null key or text, or a level outside 0 to 3, writes nothing.
  if (key == nullptr || text == nullptr) return;
  log4cplus::LogLevel ll;
  switch (level) {
    case 0: ll = log4cplus::DEBUG_LOG_LEVEL; break;
    case 1: ll = log4cplus::INFO_LOG_LEVEL; break;
    case 2: ll = log4cplus::WARN_LOG_LEVEL; break;
    case 3: ll = log4cplus::ERROR_LOG_LEVEL; break;
    default: return;
  }
  log4cplus::Logger logger;
  // An unknown key or a level the logger does not take returns before the limiter counts the line.
  if (!find_logger(key, logger) || !logger.isEnabledFor(ll)) return;
  // The process log bypasses the limiter; every other key is limited per key.
  if (std::strcmp(key, "process") != 0) {
    const LineLimiter::Verdict v = terminal_logger_limiter().admit(key);
    // A verdict may carry another key's left-out count (v.forgotten), which gets its summary line
    // first. Then this key's own count is written before the line. A line the limiter refuses is
    // dropped.
    if (v.forgotten_left_out != 0) log_left_out_line(v.forgotten, v.forgotten_left_out);
    if (v.left_out != 0) log_left_out_line(key, v.left_out);
    if (!v.write) return;
  }
  logger.forcedLog(ll, text);
}

void log_debug(const char* key, const char* text) { log4_log_with_level(key, text, 0); }
void log_info(const char* key, const char* text) { log4_log_with_level(key, text, 1); }
void log_warn(const char* key, const char* text) { log4_log_with_level(key, text, 2); }
void log_error(const char* key, const char* text) { log4_log_with_level(key, text, 3); }

void init_logger_process() {
  const std::string root = log_root();
  log4cplus::Logger logger = init_logger("process", root, "process");
  // The process logger is registered as type 2 (data).
  register_logger("process", logger, 2);
  ConsoleOut() << "process log init ok" << '\n';
}

void init_loggers() {
  // Entries with an empty terminal id are reported and skipped, and terminals with an unsafe id
  // are skipped. Points with an empty id get no loggers.
  for (size_t i = 0; i < terminal_devlist.size(); ++i) {
    const terminal_dev& dev = terminal_devlist[i];
    if (dev.terminal_id.empty()) {
      ConsoleOut() << "terminal_dev No." << i << " is null" << '\n';
      continue;
    }
    if (!terminal_paths_safe(dev)) continue;
    create_terminal_loggers(dev);
    for (size_t j = 0; j < dev.line.size(); ++j) {
      if (dev.line[j].monitor_id.empty()) continue;
      create_monitor_loggers(dev, dev.line[j], j);
    }
  }
}

void init_loggers_bydevid(const std::string& terminal_id) {
  if (terminal_id.empty()) return;
  const terminal_dev* found = nullptr;
  for (size_t i = 0; i < terminal_devlist.size(); ++i) {
    const terminal_dev& dev = terminal_devlist[i];
    if (dev.terminal_id.empty()) {
      ConsoleOut() << "terminal_dev No." << i << " is null" << '\n';
      continue;
    }
    if (dev.terminal_id == terminal_id) {
      found = &dev;
      break;
    }
  }
  if (found == nullptr) return;
  const terminal_dev& dev = *found;
  if (!terminal_paths_safe(dev)) return;
  // A terminal's loggers are made only when neither key is registered, so repeating the call for a
  // terminal already logged adds only its new points.
  if (!is_registered(terminal_key(dev.terminal_id, ".COM")) && !is_registered(terminal_key(dev.terminal_id, ".DATA"))) {
    create_terminal_loggers(dev);
  }
  for (size_t j = 0; j < dev.line.size(); ++j) {
    const ledger_monitor& mon = dev.line[j];
    if (mon.monitor_id.empty()) continue;
    // A point with either key already registered is left as it is.
    if (is_registered(monitor_key(dev.terminal_id, mon, ".COM")) ||
        is_registered(monitor_key(dev.terminal_id, mon, ".DATA"))) {
      continue;
    }
    create_monitor_loggers(dev, mon, j);
  }
}

void remove_loggers_by_terminal_id(const std::string& terminal_id) {
  // Only the first entry with this id is handled. The point keys come from its current dev.line,
  // and an id not in the list does nothing.
  for (const terminal_dev& dev : terminal_devlist) {
    if (dev.terminal_id != terminal_id) continue;
    unregister_logger(terminal_key(terminal_id, ".COM"));
    unregister_logger(terminal_key(terminal_id, ".DATA"));
    for (const ledger_monitor& mon : dev.line) {
      if (mon.monitor_id.empty()) continue;
      unregister_logger(monitor_key(terminal_id, mon, ".COM"));
      unregister_logger(monitor_key(terminal_id, mon, ".DATA"));
    }
    ConsoleOut() << "[LOG] Logger for terminal_id=" << terminal_id << " removed." << '\n';
    return;
  }
}

}  // extern "C"

// Formats with a time prefix into a buffer of `bytes` (terminating zero included), then hands the
// text to `write`, such as log_warn. `bytes` of 0 or a null `write` does nothing.
void log_format(void (*write)(const char* key, const char* text), const char* key, std::size_t bytes,
                const char* fmt, ...) {
  if (write == nullptr || bytes == 0) return;
  char small[kLogTextBytes];
  std::string large;
  char* buf = small;
  // Up to kLogTextBytes, the stack buffer is used. A larger size allocates exactly `bytes` on the
  // heap.
  if (bytes > sizeof small) {
    large.resize(bytes);
    buf = large.data();
  }
  va_list ap;
  va_start(ap, fmt);
  vformat_log_msg(buf, bytes, fmt, ap);
  va_end(ap);
  write(key, buf);
}
