#include "mq/commands/log_control.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "log/debug_upload.h"
#include "log/log.h"
#include "mq/commands/command_steps.h"
#include "mq/json_fields.h"
#include "mq/replies.h"

using nlohmann::json;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::RECONSUME_LATER;

bool parseJsonMessageLOG(const std::string& json_str) {
  static const EnvelopeTexts kTexts{"Error parsing JSON: ", "'messageBody' is missing or not a string",
                                    "'messageBody' is empty.", "Failed to parse 'messageBody': ", true};
  const auto cmd = open_envelope(json_str, kTexts);
  if (!cmd) return false;
  static const char* const required_fields[] = {"guid", "code", "processNo", "id",
                                                "level", "grade", "logtype", "frontType"};
  for (const char* key : required_fields) {
    if (!has_member(*cmd, key)) {
      console_line(std::string("Missing '") + key + "' in messageBody.");
      return false;
    }
  }
  std::string guid, code, id, level, grade, logtype, frontType;
  int processNo = 0;
  try {
    guid = (*cmd)["guid"].get<std::string>();
    code = (*cmd)["code"].get<std::string>();
    processNo = json_int((*cmd)["processNo"]);
    id = (*cmd)["id"].get<std::string>();
    level = (*cmd)["level"].get<std::string>();
    grade = (*cmd)["grade"].get<std::string>();
    logtype = (*cmd)["logtype"].get<std::string>();
    frontType = (*cmd)["frontType"].get<std::string>();
  } catch (const json::exception& e) {
    console_error(std::string("Error extracting fields: ") + e.what());
    return false;
  }
  if (!command_for_this_process(processNo, false)) return true;
  // The role program names the role a log command is meant for by its
  // subdirectory; velmora takes every frontType.
  const std::string own_front_type = program_role().log_command_front_type();
  if (!own_front_type.empty() && frontType != own_front_type) {
    console_line("msg frontType: " + frontType + " doesn't match self frontType: " + own_front_type);
    return true;
  }
  log_command_process(log_info, "【NORMAL】前置的%s%d号进程处理日志上送消息");
  std::string seen = command_index_line(processNo);
  if (!own_front_type.empty()) seen += "msg frontType: " + frontType + "  self frontType: " + own_front_type + "\n";
  console_line(seen);
  send_reply_to_queue(guid, "1", "收到实时日志指令");
  if (code == "set_log") {
    if ((level == "terminal" || level == "measurepoint") && (grade == "NORMAL" || grade == "DEBUG") &&
        (logtype == "com" || logtype == "data") && !id.empty() && !is_blank(id)) {
      process_log_command(id, level, grade, logtype);
    } else {
      console_line("type doesn't match");
      log_command_process(log_warn, "【WARN】前置的%s%d号进程处理日志上送消息,格式不正确");
    }
    console_line("this msg should only execute once");
  }
  return true;
}

ConsumeStatus myMessageCallbacklog(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  if (!take_and_print_command(msg, "log Callback received message: ", body)) return RECONSUME_LATER;
  if (!parseJsonMessageLOG(body)) {
    log_command_topic(log_error, "【ERROR】前置的%s%d号进程处理topic:%s_%s的日志上送消息失败,消息的json结构不正确",
                      G_MQCONSUMER_TOPIC_LOG);
  }
  return CONSUME_SUCCESS;
}
