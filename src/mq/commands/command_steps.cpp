#include "mq/commands/command_steps.h"

#include "core/config.h"
#include "core/console_sink.h"
#include "core/device_text.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "log/log.h"

using nlohmann::json;

bool command_ready() { return INITFLAG.load() == 1; }

bool take_command_body(const rocketmq::MQMessageExt& msg, std::string& body, std::string& keys) {
  body = msg.getBody();
  keys = msg.getKeys();
  if (body.empty()) {
    console_error("Message body is NULL or empty.");
    return false;
  }
  return true;
}

void print_command_received(const char* label, const std::string& body, const std::string& keys) {
  std::string text = label;
  text += body + "\n";
  text += "Message Key: " + (keys.empty() ? std::string("N/A") : keys) + "\n";
  console_line(text);
}

bool take_and_print_command(const rocketmq::MQMessageExt& msg, const char* label, std::string& body) {
  std::string keys;
  if (!take_command_body(msg, body, keys)) return false;
  print_command_received(label, body, keys);
  return true;
}

std::optional<json> open_envelope(const std::string& text, const EnvelopeTexts& t) {
  json outer;
  try {
    // A text that is not UTF-8 (a name in GBK) is repaired, not a reason to
    // refuse the command; the command's strings are JSON within the
    // envelope's, hence two levels.
    std::string repaired;
    const std::string* read = &text;
    if (!is_valid_utf8(text)) {
      repaired = text;
      if (const std::size_t n = repair_json_utf8(repaired, 2); n != 0) {
        console_error("[command] " + std::to_string(n) + " text(s) that are not UTF-8 read as device text");
      }
      read = &repaired;
    }
    outer = parse_outside_json(*read);
  } catch (const std::exception& e) {
    console_write(t.not_json_on_stdout ? ConsoleStream::out : ConsoleStream::err,
                  std::string(t.not_json) + (t.with_parser_message ? e.what() : "") + "\n");
    return std::nullopt;
  }
  if (!outer.is_object() || !outer.contains("messageBody") || !outer["messageBody"].is_string()) {
    console_error(t.no_body);
    return std::nullopt;
  }
  const std::string body = outer["messageBody"].get<std::string>();
  if (body.empty()) {
    console_error(t.empty_body);
    return std::nullopt;
  }
  try {
    return parse_outside_json(body);
  } catch (const std::exception& e) {
    console_error(std::string(t.body_not_json) + (t.with_parser_message ? e.what() : ""));
    return std::nullopt;
  }
}

bool has_member(const json& cmd, const char* key) { return cmd.is_object() && cmd.contains(key); }

bool command_for_this_process(int processNo, bool index_zero_takes_all) {
  if (processNo == g_front_seg_index || (index_zero_takes_all && g_front_seg_index == 0)) return true;
  console_line("msg index: " + std::to_string(processNo) + " doesn't match self index: " +
               std::to_string(g_front_seg_index));
  return false;
}

std::string command_index_line(int processNo) {
  return "msg index: " + std::to_string(processNo) + "  self index: " + std::to_string(g_front_seg_index) + "\n";
}

void log_command_topic(void (*log)(const char*, const char*), const char* fmt, const std::string& topic) {
  char buf[256];
  format_log_msg(buf, sizeof(buf), fmt, program_role().log_name().c_str(), g_front_seg_index, FRONT_INST.c_str(),
                 topic.c_str());
  log("process", buf);
}

void log_command_process(void (*log)(const char*, const char*), const char* fmt) {
  char buf[256];
  format_log_msg(buf, sizeof(buf), fmt, program_role().log_name().c_str(), g_front_seg_index);
  log("process", buf);
}
