/*
 * Turns log4cplus events into JSON records and queues them for the platform on the diagnostic lane
 * of the send queue. append passes events at level 30000 or 40000 straight through; every other
 * event goes through g_debug_switch.match first. build_log_record takes the scope, business id and
 * com/data type from the logger name alone, and the node fields from process globals.
 */
#include "log/send_appender.h"


#include <log4cplus/spi/loggingevent.h>
#include <nlohmann/json.hpp>

#include "core/program_role.h"
#include "core/config.h"
#include "core/process_globals.h"
#include "core/send_queue.h"

DebugSwitch g_debug_switch;

// Worked example: name "terminal.T1.COM", level 20000, logtype 1, with the switch open, min_level
// 10000, no entry for 1 in type_enable and targets {"T1"}. The level passes, a missing type entry
// counts as enabled, and "T1" is a substring, so the result is true. An empty target set admits
// nothing.
bool DebugSwitch::match(const std::string& name, int level, int logtype) const {
  if (!debug_open || level < min_level) return false;
  auto it = type_enable.find(logtype);
  if (it != type_enable.end() && !it->second) return false;
  for (const auto& t : targets) {
    if (name.find(t) != std::string::npos) return true;
  }
  return false;
}

// "monitor.7.2.DATA" gives "7.2.DATA": only the first dot splits, so the suffix stays.
std::string extract_logger_id(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

std::string get_level_str(int level) {
  switch (level) {
    case 10000: return "DEBUG";
    case 20000: return "NORMAL";
    case 30000: return "WARN";
    case 40000: return "ERROR";
    default: return "UNKNOWN";
  }
}

std::string build_log_record(const std::string& logger_name, int level, const std::string& message) {
  const char* scope = "terminal";
  // rfind at position 0 is a prefix test; it is checked first, so a "process…" name that also
  // contains "monitor" stays process.
  if (logger_name.rfind("process", 0) == 0) {
    scope = "process";
  } else if (logger_name.find("monitor") != std::string::npos) {
    scope = "measurepoint";
  }
  nlohmann::ordered_json rec;
  rec["processNo"] = std::to_string(g_front_seg_index);
  rec["nodeId"] = FRONT_INST;
  rec["businessId"] = extract_logger_id(logger_name);
  rec["level"] = scope;
  rec["grade"] = get_level_str(level);
  rec["logtype"] = logger_name.find(".COM") != std::string::npos ? "com" : "data";
  rec["frontType"] = program_role().front_type();
  rec["log"] = message;
  // A log line must not be lost over a stray byte: invalid UTF-8 is
  // replaced rather than refused.
  return rec.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SendAppender::~SendAppender() { destructorImpl(); }

void SendAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
  const std::string& name = event.getLoggerName();
  const int level = event.getLogLevel();
  // Same ".COM" test as build_log_record's "logtype", here as the 1/2 numbers type_enable is keyed
  // by.
  const int logtype = name.find(".COM") != std::string::npos ? 1 : 2;
  // min_level and the target set only filter levels other than these two.
  if (level != 40000 && level != 30000 && !g_debug_switch.match(name, level, logtype)) return;

  queue_data_t item;
  item.monitor_no = 0;
  item.strTopic = G_LOG_TOPIC;
  item.strText = build_log_record(name, level, event.getMessage());
  // Diagnostics never hold up data: log records go in a lane of their own.
  enqueue_send(std::move(item), SendLane::diagnostic);
}
