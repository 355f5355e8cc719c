// Ships log records to the platform: every logger of the registry carries
// one SendAppender besides its file appender. WARN and ERROR records are
// always shipped; DEBUG and INFO only when g_debug_switch lets them through.
#pragma once

#include <map>
#include <set>
#include <string>

#include <log4cplus/appender.h>

class SendAppender : public log4cplus::Appender {
 public:
  SendAppender() = default;
  ~SendAppender() override;
  void close() override {}

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override;
};

// The text after the first "." of a logger name; empty when there is none.
std::string extract_logger_id(const std::string& name);
// "DEBUG", "NORMAL", "WARN", "ERROR" or "UNKNOWN" for a log4cplus level.
std::string get_level_str(int level);

// The JSON text of one shipped record (compact, keys in this fixed order:
// processNo, nodeId, businessId, level, grade, logtype, frontType, log).
std::string build_log_record(const std::string& logger_name, int level, const std::string& message);

// Filter for DEBUG and INFO records. Closed at start; only read in velmora.
struct DebugSwitch {
  bool debug_open = false;
  std::set<std::string> targets;
  int min_level = 30000;
  std::map<int, bool> type_enable;

  void open() { debug_open = true; }
  void close() {
    debug_open = false;
    targets.clear();
    type_enable.clear();
  }
  void set_target(const std::string& t) { targets.insert(t); }
  void set_level(int l) { min_level = l; }
  void enable_type(int t) { type_enable[t] = true; }
  void disable_type(int t) { type_enable[t] = false; }
  bool match(const std::string& name, int level, int logtype) const;
};

extern DebugSwitch g_debug_switch;
