/*
 * Reads the platform's process-control command and either runs the process script to restart or
 * add processes, or schedules the end of this process. The command is checked in the same order as
 * the other commands: envelope first, then the presence of five members, then "guid" and
 * "processNo". The addressing check comes next, and only after it "code", "fun" and "frontType".
 * For "set_process", "processNum" must also be present and fit an int. "reset" and "add" with 1 to
 * 9 processes and an accepted frontType reach the script only in the process that controls the
 * others. "delete" replies first and then schedules the exit, so the callback still returns and
 * the message is consumed.
 */
#include "mq/commands/process_control.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/process_script.h"
#include "core/program_role.h"
#include "log/log.h"
#include "mq/commands/command_steps.h"
#include "mq/json_fields.h"
#include "mq/process_exit.h"
#include "mq/replies.h"

using nlohmann::json;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::RECONSUME_LATER;

namespace {

// How long the command waits for the process script to end before it
// counts it as running.
constexpr std::chrono::seconds kScriptWait{5};

// `fmt` must take, in this order, the role's log name, this process's index and the function text.
void log_fun(const char* fmt, const std::string& fun) {
  char buf[256];
  format_log_msg(buf, sizeof(buf), fmt, program_role().log_name().c_str(), g_front_seg_index, fun.c_str());
  log_warn("process", buf);
}

}  // namespace

bool parseJsonMessageSET(const std::string& json_str) {
  static const EnvelopeTexts kTexts{"Error parsing JSON: ", "'messageBody' is missing or is not a string",
                                    "'messageBody' is empty", "Failed to parse 'messageBody': ", true};
  CommandRefusal refusal;
  const auto refuse = [&refusal](bool answer) {
    refuse_platform_command("process set", "进程控制消息", G_MQCONSUMER_TOPIC_SET, refusal, answer);
    return false;
  };
  const auto cmd = open_envelope(json_str, kTexts, &refusal);
  if (!cmd) return refuse(answers_unaddressed_refusal());
  for (const char* key : {"guid", "code", "processNo", "fun", "frontType"}) {
    if (!has_member(*cmd, key)) {
      console_line("Missing one or more required fields in messageBody.");
      // The guid is only set when it is present as a string, so the refusal can name the command.
      if (const auto g = cmd->find("guid"); g != cmd->end() && g->is_string()) refusal.guid = *g;
      refusal.why = std::string("\"") + key + "\" is missing";
      return refuse(answers_unaddressed_refusal());
    }
  }
  std::string guid, code, fun, frontType;
  int processNo = 0;
  try {
    refusal.guid = guid = text_field(*cmd, "guid");
    processNo = static_cast<int>(whole_field(*cmd, "processNo", kProcessNoRange));
  } catch (const CommandFieldError& e) {
    console_error(std::string("Field parsing error: ") + e.what());
    refusal.why = e.what();
    return refuse(answers_unaddressed_refusal());
  }
  // A command for another process returns true without its other members being read.
  if (!command_for_this_process(processNo, true)) return true;
  try {
    code = text_field(*cmd, "code");
    fun = text_field(*cmd, "fun");
    frontType = text_field(*cmd, "frontType");
  } catch (const CommandFieldError& e) {
    console_error(std::string("Field parsing error: ") + e.what());
    refusal.why = e.what();
    return refuse(true);
  }
  console_line(command_index_line(processNo));
  log_command_topic(log_info, "【NORMAL】前置的%s%d号进程处理topic:%s_%s的进程控制消息", G_MQCONSUMER_TOPIC_SET);
  // Any other code is logged as processed and dropped with true; no reply is sent.
  if (code != "set_process") {
    console_line("set process code str error");
    return true;
  }
  // "processNum" is required only here, so a command with another code is not refused for lacking
  // it.
  if (!has_member(*cmd, "processNum")) {
    console_line("Missing 'processNum' in JSON.");
    refusal.why = "\"processNum\" is missing";
    return refuse(true);
  }
  int processNum = 0;
  try {
    processNum = static_cast<int>(whole_field(*cmd, "processNum", kIntRange));
  } catch (const CommandFieldError& e) {
    console_line("'processNum' parsing failed.");
    refusal.why = e.what();
    return refuse(true);
  }
  const ProgramRole& role = program_role();
  // For example, "add" with processNum 3 and an accepted frontType runs the script. processNum 0
  // or 10 falls past this branch, and since "reset" or "add" is not "delete", the command ends at
  // "param is not executable" with no reply.
  if ((fun == "reset" || fun == "add") && processNum >= 1 && processNum <= 9 &&
      role.accepts_process_front_type(frontType)) {
    // A process that does not control the others returns true silently, so only the controlling
    // process answers.
    if (role.controls_processes(g_front_seg_index)) {
      // The reply says "started" for a script still running after the wait;
      // should it fail later, the operator reads it in the log (and the
      // platform in the shipped ERROR record).
      const ScriptOutcome run = run_process_script(fun, processNum, frontType, kScriptWait, [](const std::string& why) {
        log_format(log_error, "process", 1024, "【ERROR】前置的%s%d号进程的进程脚本在等待之后执行失败: %s",
                   program_role().log_name().c_str(), g_front_seg_index, why.c_str());
      });
      if (run.ran) {
        log_fun("【WARN】前置的%s%d号进程执行指令:%s,reset表示重启所有进程,add表示添加进程", fun);
        send_reply_to_queue(guid, "1", "收到重置进程指令,重启所有进程!");
      } else {
        // Nothing was restarted or added: the platform must not hear that it was.
        const std::string text = "【ERROR】前置的" + program_role().log_name() + std::to_string(g_front_seg_index) +
                                 "号进程执行指令:" + fun + "失败,进程脚本未能执行: " + run.why;
        char buf[512];
        format_log_msg(buf, sizeof(buf), "%s", text.c_str());
        log_error("process", buf);
        send_reply_to_queue(guid, "2", "进程控制指令执行失败,进程脚本未能执行: " + run.why);
      }
      console_line("this msg should only execute once");
    } else {
      console_line("only cfg_stat_data index 1 can control process, this process not handle this msg");
    }
    return true;
  }
  // "delete" ignores "processNum"'s value and "frontType", yet "processNum" must still have been
  // present and a whole number to get this far.
  if (fun == "delete") {
    send_reply_to_queue(guid, "1", "收到删除进程指令,这个进程将会重启 ");
    log_fun("【WARN】前置的%s%d号进程执行指令:%s,即将重启", fun);
    // The callback returns, so the command is consumed; the process ends
    // from another thread once the consumer has committed it.
    schedule_process_exit(kDeleteExitStatus, kDeleteExitDelay);
    return true;
  }
  console_line("param is not executable");
  return true;
}

// Same flow as the log callback: it waits while commands cannot be taken, then always consumes.
ConsumeStatus myMessageCallbackset(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  if (!take_and_print_command(msg, "process set Callback received message: ", body)) return RECONSUME_LATER;
  const LargeCommandHeap heap(body);
  parseJsonMessageSET(body);   // a refusal has its own lines
  return CONSUME_SUCCESS;
}
