#include "mq/commands/ledger_update.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "core/safe_name.h"
#include "ledger/ledger_download.h"
#include "ledger/ledger_json.h"
#include "ledger/ledger_text_check.h"
#include "ledger/ledger_update_files.h"
#include "log/log.h"
#include "mq/commands/command_steps.h"
#include "mq/json_fields.h"
#include "mq/replies.h"

using nlohmann::json;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::RECONSUME_LATER;

namespace {

constexpr size_t kMaxPointsPerTerminal = 10;

// A text member, empty when absent; another type throws CommandFieldError.
std::string text_member(const json& o, const char* key) { return optional_text_field(o, key).value_or(""); }

// The key of the first text that holds a NUL: the file would end there and
// the whole update be lost unread.
const char* member_with_nul(const terminal_dev& t) {
  for (const auto& [key, member] : kLedgerTerminalTexts) {
    if ((t.*member).find('\0') != std::string::npos) return key;
  }
  for (const ledger_monitor& p : t.line) {
    for (const auto& text : kLedgerPointTexts) {
      if ((p.*text.member).find('\0') != std::string::npos) return "monitorData";
    }
  }
  return nullptr;
}

// One terminal of the command, read on its own: the others of the command
// do not depend on it.
struct TerminalRead {
  std::optional<terminal_dev> terminal;   // set when it can be written
  std::string id;                         // its id, when the id can name it in a reply
  std::string why;                        // why it cannot be written
};

TerminalRead read_terminal(const json& e, bool deletion) {
  TerminalRead r;
  if (!e.is_object()) {
    r.why = "终端信息不是JSON对象";
    return r;
  }
  terminal_dev t;
  try {
    t.terminal_id = text_member(e, "id");
  } catch (const CommandFieldError& ex) {
    console_error(std::string("Type error in ledger update command: ") + ex.what());
    r.why = "终端id不是文本";
    return r;
  }
  // An id with a control byte is not printed back, not even in a reply.
  if (!drop_control_texts(t, "ledger-update command")) {
    r.why = "终端id含有控制字符";
    return r;
  }
  if (t.terminal_id.size() > kMaxLedgerIdBytes) {
    console_error("Terminal id of " + std::to_string(t.terminal_id.size()) + " bytes refused: at most " +
                  std::to_string(kMaxLedgerIdBytes));
    r.why = "终端id过长";
    return r;
  }
  if (!is_safe_name_component(t.terminal_id)) {
    console_error("Terminal id unusable as a file name: \"" + t.terminal_id + "\"");
    r.why = "终端id不能用作文件名";
    return r;
  }
  // The update file holds the id as element text, and XML readers drop
  // text that is only blanks: the terminal would arrive without its id.
  if (is_blank(t.terminal_id)) {
    console_error("Terminal id is blank: \"" + t.terminal_id + "\"");
    r.why = "终端id为空";
    return r;
  }
  r.id = t.terminal_id;
  if (!deletion) {
    try {
      for (const auto& [key, member] : kLedgerTerminalTexts) t.*member = text_member(e, key);
      t.processNo = std::to_string(optional_whole_field(e, "processNo", kProcessNoRange).value_or(-1));
      if (e.contains("monitorData") && e["monitorData"].is_array()) {
        for (const json& m : e["monitorData"]) {
          if (t.line.size() >= kMaxPointsPerTerminal) break;
          if (!m.is_object()) throw CommandFieldError("monitorData", "holds an element that is no object");
          ledger_monitor p;
          for (const auto& [key, member] : kLedgerPointTexts) p.*member = text_member(m, key);
          p.timestamp = t.timestamp;
          // The point names its terminal as the program's files carry it.
          p.terminal_id = ledger_update_form().point_owner_is_code ? t.terminal_code : t.terminal_id;
          t.line.push_back(std::move(p));
        }
      }
    } catch (const CommandFieldError& ex) {
      console_error(std::string("Type error in ledger update command: ") + ex.what());
      r.why = std::string("终端信息的类型不正确: ") + ex.what();
      return r;
    }
  }
  // A text of megabytes would stay in the ledger for as long as the
  // terminal is served.
  if (const std::string what = overlong_ledger_text(t); !what.empty()) {
    console_error("Terminal " + t.terminal_id + ": " + what + " is longer than a ledger text may be");
    r.why = "终端信息" + what.substr(0, what.find(" (")) + "过长";
    return r;
  }
  // A NUL would end the update file there and lose the update unread.
  if (const char* member = member_with_nul(t)) {
    console_error("Terminal " + t.terminal_id + ": " + member +
                  " holds a NUL character, which a ledger-update file cannot carry");
    r.why = std::string("终端信息") + member + "含有NUL字符";
    return r;
  }
  if (!drop_control_texts(t, "ledger-update command")) {
    r.why = "终端MAC含有控制字符";
    return r;
  }
  r.terminal = std::move(t);
  return r;
}

// The step-2 failure reply of one terminal: named by its id, or by its
// position in the command when the id cannot name it.
void refuse_terminal(const std::string& guid, const TerminalRead& r, size_t position) {
  const std::string who = r.id.empty() ? "第" + std::to_string(position) + "个终端" : "终端 id: " + r.id;
  const std::string text = who + " 台账更新失败，" + r.why;
  char buf[512];
  format_log_msg(buf, sizeof(buf), "【ERROR】前置的%s%d号进程处理台账更新消息: %s", program_role().log_name().c_str(),
                 g_front_seg_index, text.c_str());
  log_error("process", buf);
  send_reply_to_queue(guid, "2", text);
}

}  // namespace

LedgerUpdateCommandResult take_ledger_update_command(const std::string& json_str, const std::string& output_dir,
                                                     LedgerUpdateTurn* turn) {
  static const EnvelopeTexts kTexts{"Error parsing JSON.", "'messageBody' is missing or is not a string\n",
                                    "'messageBody' is empty.\n", "Failed to parse 'messageBody' JSON.\n", true,
                                    false};
  CommandRefusal refusal;
  // A command that cannot be read, or whose process number cannot be
  // trusted, is answered by one process of the installation; one for
  // another process by that process.
  const auto refuse = [&refusal](bool answer) {
    refuse_platform_command("ledger update", "台账更新消息", G_MQCONSUMER_TOPIC_UD, refusal, answer);
    return LedgerUpdateCommandResult::malformed;
  };
  const std::optional<json> opened = open_envelope(json_str, kTexts, &refusal);
  if (!opened) return refuse(answers_unaddressed_refusal());
  const json& cmd = *opened;

  std::string code, guid;
  int processNo = -1;
  try {
    if (!cmd.is_object()) throw CommandFieldError("messageBody", "is no object");
    refusal.guid = guid = text_member(cmd, "guid");
    processNo = static_cast<int>(optional_whole_field(cmd, "processNo", kProcessNoRange).value_or(-1));
  } catch (const CommandFieldError& e) {
    console_error(std::string("Type error in ledger update command: ") + e.what() + "\n");
    refusal.why = e.what();
    return refuse(answers_unaddressed_refusal());
  }
  if (guid.empty() || processNo == -1) {
    console_line("Missing required fields: guid/code/processNo\n");
    refusal.why = guid.empty() ? "\"guid\" is missing or empty" : "\"processNo\" is missing";
    return refuse(answers_unaddressed_refusal());
  }
  if (!command_for_this_process(processNo, true)) return LedgerUpdateCommandResult::taken;
  try {
    code = text_member(cmd, "code");
  } catch (const CommandFieldError& e) {
    console_error(std::string("Type error in ledger update command: ") + e.what() + "\n");
    refusal.why = e.what();
    return refuse(true);
  }
  if (code.empty()) {
    console_line("Missing required fields: guid/code/processNo\n");
    refusal.why = "\"code\" is missing or empty";
    return refuse(true);
  }
  const bool terminal_code = code == "add_terminal" || code == "ledger_modify" || code == "delete_terminal";
  const json* data = nullptr;
  if (terminal_code) {
    // A command that names no terminals, or more than any ledger holds, is
    // answered once, on its guid; nothing of it is written.
    const auto it = cmd.find("data");
    if (it == cmd.end() || !it->is_array()) {
      console_error("ledger update command without a \"data\" array of terminals");
      send_reply_to_queue(guid, "2", "台账更新失败，指令中没有终端数组");
      return LedgerUpdateCommandResult::taken;
    }
    if (it->size() > kMaxLedgerItems) {
      console_error("ledger update command refused: more than " + std::to_string(kMaxLedgerItems) +
                    " terminals in one command (" + std::to_string(it->size()) + ")\n");
      send_reply_to_queue(guid, "2",
                          "台账更新失败，指令中的终端数量超过上限" + std::to_string(kMaxLedgerItems));
      return LedgerUpdateCommandResult::too_many_terminals;
    }
    data = &*it;
  }

  console_line(command_index_line(processNo));
  char buf[256];
  const std::string log_name = program_role().log_name();
  format_log_msg(buf, sizeof(buf), "【NORMAL】前置的%s%d号进程处理topic:%s_%s的台账更新消息", log_name.c_str(),
                 g_front_seg_index, FRONT_INST.c_str(), G_MQCONSUMER_TOPIC_UD.c_str());
  log_info("process", buf);
  send_reply_to_queue(guid, "1", "收到台账更新指令");

  if (code == "add_terminal" || code == "ledger_modify") {
    console_line("add or update ledger\n");
  } else if (code == "delete_terminal") {
    console_line("delete ledger\n");
  } else {
    console_line("code_str error\n");
    return LedgerUpdateCommandResult::taken;
  }
  // Each terminal becomes a file of its own, named in the order the
  // commands arrive, so the ledger-update thread applies them in that order.
  LedgerUpdateHandOver::run(output_dir, [&](LedgerUpdateHandOver& hand_over) {
    size_t position = 0;
    for (const json& e : *data) {
      ++position;
      TerminalRead read = read_terminal(e, code == "delete_terminal");
      if (!read.terminal) {
        refuse_terminal(guid, read, position);
        continue;
      }
      const terminal_dev& t = *read.terminal;
      if (code != "delete_terminal") ledger_update_form().print(t);
      std::string path;
      if (!hand_over.write(code, t, guid, path)) {
        // Nothing will apply this terminal's update: the platform hears so
        // now rather than waiting for a result that never comes.
        log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程无法写入台账更新文件: %s",
                   log_name.c_str(), g_front_seg_index, path.c_str());
        send_reply_to_queue(guid, "2", "终端 id: " + t.terminal_id + " 台账更新失败，无法写入台账");
      }
    }
  }, turn);
  return LedgerUpdateCommandResult::taken;
}

bool parseJsonMessageUD(const std::string& json_str, const std::string& output_dir) {
  return take_ledger_update_command(json_str, output_dir) == LedgerUpdateCommandResult::taken;
}

ConsumeStatus myMessageCallbackupdate(const rocketmq::MQMessageExt& msg) {
  // Taken before anything else: a command that arrived later, on another
  // consume thread, must not get its files in first.
  LedgerUpdateTurn turn;
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  if (!take_and_print_command(msg, "ledger update Callback received message: ", body)) return RECONSUME_LATER;
  const LargeCommandHeap heap(body);
  switch (take_ledger_update_command(body, ledger_update_dir(), &turn)) {
    case LedgerUpdateCommandResult::taken:
      break;
    case LedgerUpdateCommandResult::malformed:
      break;   // refused with its own line

    case LedgerUpdateCommandResult::too_many_terminals:
      log_format(log_error, "process", kLogTextBytes,
                 "【ERROR】前置的%s%d号进程拒绝了topic:%s_%s的台账更新消息,终端数量超过上限%zu",
                 program_role().log_name().c_str(), g_front_seg_index, FRONT_INST.c_str(),
                 G_MQCONSUMER_TOPIC_UD.c_str(), kMaxLedgerItems);
      break;
  }
  return CONSUME_SUCCESS;
}
