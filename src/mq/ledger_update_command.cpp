// Parser of the ledger-update command: one ledger-update file per terminal,
// for the ledger-update thread of this process to apply.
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
#include "mq/command_index.h"
#include "mq/command_parsers.h"
#include "mq/json_fields.h"
#include "mq/replies.h"

using nlohmann::json;

namespace {

constexpr size_t kMaxPointsPerTerminal = 10;

std::string text_member(const json& o, const char* key) {
  return o.contains(key) ? o[key].get<std::string>() : std::string();
}

// The terminals of the command, all read before anything is written. A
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

// JSON type error throws; nullopt (after a message) when a terminal id
// cannot name a file.
std::optional<std::vector<terminal_dev>> read_terminals(const json& cmd, bool deletion) {
  std::vector<terminal_dev> out;
  if (!cmd.contains("data") || !cmd["data"].is_array()) return out;
  // Each terminal becomes a file; a command the size of no real ledger is
  // refused whole, before the first file, so nothing of it is half applied.
  if (cmd["data"].size() > kMaxLedgerItems) {
    console_error("ledger update command refused: more than " + std::to_string(kMaxLedgerItems) +
                  " terminals in one command (" + std::to_string(cmd["data"].size()) + ")\n");
    return std::nullopt;
  }
  for (const json& e : cmd["data"]) {
    if (!e.is_object()) throw json::type_error::create(302, "terminal entry must be an object", &e);
    terminal_dev t;
    t.terminal_id = text_member(e, "id");
    // An id with a control byte skips its terminal only (as in the ledger
    // itself); any other id that cannot name a file refuses the command.
    if (!drop_control_texts(t, "ledger-update command")) continue;
    if (!is_safe_name_component(t.terminal_id)) {
      console_error("Terminal id unusable as a file name: \"" + t.terminal_id + "\"\n");
      return std::nullopt;
    }
    // The update file holds the id as element text, and XML readers drop
    // text that is only blanks: the terminal would arrive without its id.
    if (is_blank(t.terminal_id)) {
      console_error("Terminal id is blank: \"" + t.terminal_id + "\"\n");
      return std::nullopt;
    }
    if (!deletion) {
      for (const auto& [key, member] : kLedgerTerminalTexts) t.*member = text_member(e, key);
      t.processNo = std::to_string(e.contains("processNo") ? json_int(e["processNo"]) : -1);
      if (e.contains("monitorData") && e["monitorData"].is_array()) {
        for (const json& m : e["monitorData"]) {
          if (t.line.size() >= kMaxPointsPerTerminal) break;
          if (!m.is_object()) throw json::type_error::create(302, "monitorData entry must be an object", &m);
          ledger_monitor p;
          for (const auto& [key, member] : kLedgerPointTexts) p.*member = text_member(m, key);
          p.timestamp = t.timestamp;
          // The point names its terminal as the program's files carry it.
          p.terminal_id = ledger_update_form().point_owner_is_code ? t.terminal_code : t.terminal_id;
          t.line.push_back(std::move(p));
        }
      }
    }
    if (const char* member = member_with_nul(t)) {
      console_error("Terminal " + t.terminal_id + ": " + member +
                    " holds a NUL character, which a ledger-update file cannot carry\n");
      return std::nullopt;
    }
    if (!drop_control_texts(t, "ledger-update command")) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

bool parseJsonMessageUD(const std::string& json_str, const std::string& output_dir) {
  json outer;
  try {
    outer = json::parse(json_str);
  } catch (const std::exception&) {
    console_line("Error parsing JSON.\n");
    return false;
  }
  if (!outer.is_object() || !outer.contains("messageBody") || !outer["messageBody"].is_string()) {
    console_error("'messageBody' is missing or is not a string\n");
    return false;
  }
  const std::string body = outer["messageBody"].get<std::string>();
  if (body.empty()) {
    console_error("'messageBody' is empty.\n");
    return false;
  }
  json cmd;
  try {
    cmd = json::parse(body);
  } catch (const std::exception&) {
    console_error("Failed to parse 'messageBody' JSON.\n");
    return false;
  }

  std::string code, guid;
  int processNo = -1;
  std::vector<terminal_dev> terminals;
  try {
    if (!cmd.is_object()) throw json::type_error::create(302, "command must be an object", &cmd);
    code = text_member(cmd, "code");
    guid = text_member(cmd, "guid");
    processNo = cmd.contains("processNo") ? json_int(cmd["processNo"]) : -1;
    if (code.empty() || guid.empty() || processNo == -1) {
      console_line("Missing required fields: guid/code/processNo\n");
      return false;
    }
    if (!command_for_this_process(processNo, true)) return true;
    if (code == "add_terminal" || code == "ledger_modify" || code == "delete_terminal") {
      auto read = read_terminals(cmd, code == "delete_terminal");
      if (!read) return false;
      terminals = std::move(*read);
    }
  } catch (const json::exception& e) {
    console_error(std::string("Type error in ledger update command: ") + e.what() + "\n");
    return false;
  }

  ConsoleOut() << command_index_line(processNo);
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
    return true;
  }
  const std::string prefix = output_dir + "/" + std::to_string(g_node_id) + "_" + std::to_string(g_front_seg_index) + "_";
  for (const terminal_dev& t : terminals) {
    if (code != "delete_terminal") ledger_update_form().print(t);
    const std::string text = prepare_update(code, t, guid);
    if (text.empty()) continue;
    const std::string path = prefix + t.terminal_id + "_" + code + ".xml";
    if (!writeToFile(path, text)) {
      // Nothing will apply this terminal's update: the platform hears so
      // now rather than waiting for a result that never comes.
      format_log_msg(buf, sizeof(buf), "【ERROR】前置的%s%d号进程无法写入台账更新文件: %s", log_name.c_str(),
                     g_front_seg_index, path.c_str());
      log_error("process", buf);
      send_reply_to_queue(guid, "2", "终端 id: " + t.terminal_id + " 台账更新失败，无法写入台账");
    }
  }
  return true;
}
