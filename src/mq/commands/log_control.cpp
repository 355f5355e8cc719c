/*
 * Reads the platform's log command and, when it is meant for this process and role, hands one
 * terminal's or point's log request to process_log_command. The callback waits until commands can
 * be taken, takes the body and passes it to parseJsonMessageLOG. That function opens the envelope,
 * checks that all eight members are present, and reads "guid" and "processNo" first to learn
 * whether this process answers. Only then does it read the remaining texts. Refusals raised before
 * the process is known are answered as answers_unaddressed_refusal decides, and later ones always
 * by this process.
 */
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
  CommandRefusal refusal;
  const auto refuse = [&refusal](bool answer) {
    refuse_platform_command("log", "日志上送消息", G_MQCONSUMER_TOPIC_LOG, refusal, answer);
    return false;
  };
  const auto cmd = open_envelope(json_str, kTexts, &refusal);
  if (!cmd) return refuse(answers_unaddressed_refusal());
  // The guid is taken before the presence check so that a refusal for a missing member can still
  // name the command; a guid of another type is left out here rather than refused.
  if (const auto g = cmd->find("guid"); cmd->is_object() && g != cmd->end() && g->is_string()) refusal.guid = *g;
  static const char* const required_fields[] = {"guid", "code", "processNo", "id",
                                                "level", "grade", "logtype", "frontType"};
  for (const char* key : required_fields) {
    if (!has_member(*cmd, key)) {
      console_line(std::string("Missing '") + key + "' in messageBody.");
      refusal.why = std::string("\"") + key + "\" is missing";
      return refuse(answers_unaddressed_refusal());
    }
  }
  std::string guid, code, id, level, grade, logtype, frontType;
  int processNo = 0;
  try {
    guid = text_field(*cmd, "guid");
    processNo = static_cast<int>(whole_field(*cmd, "processNo", kProcessNoRange));
  } catch (const CommandFieldError& e) {
    console_error(std::string("Error extracting fields: ") + e.what());
    refusal.why = e.what();
    return refuse(answers_unaddressed_refusal());
  }
  // A command for another process returns true before its other members are read, so a type error
  // in "code" or "level" is reported by the process it is addressed to.
  if (!command_for_this_process(processNo, false)) return true;
  try {
    code = text_field(*cmd, "code");
    id = text_field(*cmd, "id");
    level = text_field(*cmd, "level");
    grade = text_field(*cmd, "grade");
    logtype = text_field(*cmd, "logtype");
    frontType = text_field(*cmd, "frontType");
  } catch (const CommandFieldError& e) {
    console_error(std::string("Error extracting fields: ") + e.what());
    refusal.why = e.what();
    return refuse(true);
  }
  // The role program names the role a log command is meant for by its
  // subdirectory; velmora takes every frontType.
  const std::string own_front_type = program_role().log_command_front_type();
  // An empty own front type means every frontType is taken; a mismatch returns true with no reply.
  if (!own_front_type.empty() && frontType != own_front_type) {
    console_line("msg frontType: " + frontType + " doesn't match self frontType: " + own_front_type);
    return true;
  }
  log_command_process(log_info, "【NORMAL】前置的%s%d号进程处理日志上送消息");
  std::string seen = command_index_line(processNo);
  if (!own_front_type.empty()) seen += "msg frontType: " + frontType + "  self frontType: " + own_front_type + "\n";
  console_line(seen);
  // The acknowledgement comes before "code" and the values are checked, so a command with another
  // code, or a set_log whose values fail, still gets this step-1 reply; the bad values only add a
  // WARN line.
  send_reply_to_queue(guid, "1", "收到实时日志指令");
  if (code == "set_log") {
    // For example, level "terminal", grade "DEBUG", logtype "com" and id "T1" pass; an id of only
    // blanks, or grade "INFO", does not.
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

// RECONSUME_LATER is returned only while commands cannot be taken or the body cannot be read; once
// parsed, the message is consumed whatever the outcome, so a refused command is not delivered
// again.
ConsumeStatus myMessageCallbacklog(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  if (!take_and_print_command(msg, "log Callback received message: ", body)) return RECONSUME_LATER;
  const LargeCommandHeap heap(body);
  parseJsonMessageLOG(body);   // a refusal has its own lines
  return CONSUME_SUCCESS;
}
