// Parsers of the real-time, recall, process-control and log commands.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/process_script.h"
#include "core/program_role.h"
#include "log/debug_upload.h"
#include "log/log.h"
#include "mq/command_index.h"
#include "mq/command_parsers.h"
#include "mq/json_fields.h"
#include "mq/process_exit.h"
#include "mq/replies.h"

using nlohmann::json;

namespace {

// The texts one parser prints for the four envelope failures, and where.
struct EnvelopeTexts {
  // Prefix of the line printed when the outer text is not JSON; the parser's what() text is
  // appended to it.
  const char* not_json;
  const char* no_body;
  const char* empty_body;
  const char* body_not_json;
  // Sends the not-JSON message to stdout instead of stderr; the other three messages go to stderr
  // whatever this is.
  bool not_json_on_stdout;
};

// The command object of the envelope, or nullopt (after the parser's
// message) when the envelope does not hold one.
std::optional<json> open_envelope(const std::string& text, const EnvelopeTexts& t) {
  // The envelope carries the command as JSON text inside messageBody, so the text is parsed twice:
  // first the outer object, then the body string.
  json outer;
  try {
    outer = json::parse(text);
  } catch (const std::exception& e) {
    console_write(t.not_json_on_stdout ? ConsoleStream::out : ConsoleStream::err, std::string(t.not_json) + e.what() + "\n");
    return std::nullopt;
  }
  if (!outer.is_object() || !outer.contains("messageBody") || !outer["messageBody"].is_string()) {
    console_error(std::string(t.no_body) + "\n");
    return std::nullopt;
  }
  const std::string body = outer["messageBody"].get<std::string>();
  // An empty body gets its own message, apart from a body that fails to parse.
  if (body.empty()) {
    console_error(std::string(t.empty_body) + "\n");
    return std::nullopt;
  }
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    console_error(std::string(t.body_not_json) + e.what() + "\n");
    return std::nullopt;
  }
}

// True only when cmd is an object holding key. A body that parses to an array, a number or a text
// therefore lacks every key.
bool has(const json& cmd, const char* key) { return cmd.is_object() && cmd.contains(key); }

}  // namespace

namespace {

// The real-time command's members; `read_line` takes "line", whose type the
// two programs read differently.
template <class ReadLine>
bool parse_realtime(const std::string& body, std::string& devSeries, ReadLine read_line, bool& realData,
                    bool& soeData, int& limit) {
  // Static, so these texts are built once and shared by every call.
  static const EnvelopeTexts kTexts{"Failed to parse JSON message: ", "'messageBody' is missing or not a string.",
                                    "'messageBody' is empty.", "Failed to parse 'messageBody': ", false};
  const auto cmd = open_envelope(body, kTexts);
  if (!cmd) return false;
  // All five members must be present before any is read. A command missing one returns false with
  // none of the out-parameters touched.
  for (const char* key : {"devSeries", "line", "realData", "soeData", "limit"}) {
    if (!has(*cmd, key)) {
      console_error("Missing expected fields in 'messageBody'.\n");
      return false;
    }
  }
  // A member of the wrong type throws from get<>() or read_line. Out-parameters assigned before
  // the throw keep their new values even though false is returned.
  try {
    devSeries = (*cmd)["devSeries"].get<std::string>();
    read_line((*cmd)["line"]);
    realData = (*cmd)["realData"].get<bool>();
    soeData = (*cmd)["soeData"].get<bool>();
    limit = json_int((*cmd)["limit"]);
  } catch (const json::exception& e) {
    console_error(std::string("Type error while extracting fields: ") + e.what() + "\n");
    return false;
  }
  // guid is optional here. Without a string guid, or with an empty one, no acknowledgement is
  // queued, but the command is still accepted.
  if (has(*cmd, "guid") && (*cmd)["guid"].is_string()) {
    const std::string guid = (*cmd)["guid"].get<std::string>();
    if (!guid.empty()) send_reply_to_queue(guid, "1", "收到三秒数据指令");
  }
  return true;
}

}  // namespace

bool parseJsonMessageRT(const std::string& body, std::string& devSeries, unsigned short& line, bool& realData,
                        bool& soeData, int& limit) {
  return parse_realtime(
      body, devSeries,
      [&line](const json& j) {
        // Keeps the low 16 bits of the integer json_integer reads, so 65537 becomes 1 and -1
        // becomes 65535.
        line = static_cast<unsigned short>(static_cast<uint64_t>(json_integer(j)) & 0xFFFFu);
      },
      realData, soeData, limit);
}

bool parseJsonMessageRT(const std::string& body, std::string& devSeries, std::string& line, bool& realData,
                        bool& soeData, int& limit) {
  // This form keeps line as sent and needs it to be a JSON text. A number makes get<std::string>()
  // throw, and parse_realtime reports that as a type error.
  return parse_realtime(
      body, devSeries, [&line](const json& j) { line = j.get<std::string>(); }, realData, soeData, limit);
}

// Returns the command's data array re-serialised as compact JSON text and sets guid; an empty
// return means the command was refused.
std::string parseJsonMessageRC(const std::string& inputJson, std::string& guid) {
  static const EnvelopeTexts kTexts{"Error parsing JSON: ", "'messageBody' is missing or is not a string",
                                    "'messageBody' is empty", "Failed to parse 'messageBody' JSON: ", false};
  const auto cmd = open_envelope(inputJson, kTexts);
  if (!cmd) return {};
  if (!has(*cmd, "guid") || !(*cmd)["guid"].is_string()) {
    console_error("'guid' is missing or is not a string\n");
    return {};
  }
  guid = (*cmd)["guid"].get<std::string>();
  // The acknowledgement is queued as soon as guid is read, before data is checked. A command with
  // a guid but no data array is therefore acknowledged and still refused.
  send_reply_to_queue(guid, "1", "收到补招指令");
  if (!has(*cmd, "data") || !(*cmd)["data"].is_array()) {
    console_error("'data' is missing or is not an array\n");
    return {};
  }
  try {
    // dump() throws on a text that is not valid UTF-8; that case is reported and refused like the
    // other failures.
    return (*cmd)["data"].dump();
  } catch (const std::exception& e) {
    console_error(std::string("Error converting 'data' to string: ") + e.what() + "\n");
    return {};
  }
}

bool parseJsonMessageSET(const std::string& json_str) {
  static const EnvelopeTexts kTexts{"Error parsing JSON: ", "'messageBody' is missing or is not a string",
                                    "'messageBody' is empty", "Failed to parse 'messageBody': ", true};
  const auto cmd = open_envelope(json_str, kTexts);
  if (!cmd) return false;
  // Only presence is checked here. processNum is required only later, once the command is known to
  // be for this process.
  for (const char* key : {"guid", "code", "processNo", "fun", "frontType"}) {
    if (!has(*cmd, key)) {
      console_line("Missing one or more required fields in messageBody.\n");
      return false;
    }
  }
  std::string guid, code, fun, frontType;
  int processNo = 0;
  try {
    guid = (*cmd)["guid"].get<std::string>();
    code = (*cmd)["code"].get<std::string>();
    processNo = json_int((*cmd)["processNo"]);
    fun = (*cmd)["fun"].get<std::string>();
    frontType = (*cmd)["frontType"].get<std::string>();
  } catch (const json::exception& e) {
    console_error(std::string("Field parsing error: ") + e.what() + "\n");
    return false;
  }
  // When command_for_this_process says no, the parser returns true without logging or replying, so
  // the command counts as handled.
  if (!command_for_this_process(processNo, true)) return true;
  ConsoleOut() << command_index_line(processNo);
  log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置的%s%d号进程处理topic:%s_%s的进程控制消息",
             program_role().log_name().c_str(), g_front_seg_index,
             FRONT_INST.c_str(), G_MQCONSUMER_TOPIC_SET.c_str());
  // Any code other than set_process is logged and returns true. False is kept for members that are
  // missing or unreadable.
  if (code != "set_process") {
    console_line("set process code str error\n");
    return true;
  }
  if (!has(*cmd, "processNum")) {
    console_line("Missing 'processNum' in JSON.\n");
    return false;
  }
  int processNum = 0;
  try {
    processNum = json_int((*cmd)["processNum"]);
  } catch (const json::exception&) {
    console_line("'processNum' parsing failed.\n");
    return false;
  }
  const ProgramRole& role = program_role();
  // reset and add need a processNum of 1 to 9 and a frontType the role accepts. Of the processes
  // that get this far, the script runs only where controls_processes(g_front_seg_index) is true;
  // the others print a line and still return true.
  if ((fun == "reset" || fun == "add") && processNum >= 1 && processNum <= 9 &&
      role.accepts_process_front_type(frontType)) {
    if (role.controls_processes(g_front_seg_index)) {
      // The script runs before the acknowledgement is queued.
      execute_bash(fun, processNum, frontType);
      log_format(log_warn, "process", kLogTextBytes, "【WARN】前置的%s%d号进程执行指令:%s,reset表示重启所有进程,add表示添加进程",
                 program_role().log_name().c_str(), g_front_seg_index, fun.c_str());
      send_reply_to_queue(guid, "1", "收到重置进程指令,重启所有进程!");
      console_line("this msg should only execute once\n");
    } else {
      console_line("only cfg_stat_data index 1 can control process, this process not handle this msg\n");
    }
    return true;
  }
  // delete still needs a readable processNum, which is checked above, but has no range or
  // frontType test.
  if (fun == "delete") {
    send_reply_to_queue(guid, "1", "收到删除进程指令,这个进程将会重启 ");
    log_format(log_warn, "process", kLogTextBytes, "【WARN】前置的%s%d号进程执行指令:%s,即将重启",
               program_role().log_name().c_str(), g_front_seg_index,
               fun.c_str());
    // The callback returns, so the command is consumed; the process ends
    // from another thread once the consumer has committed it.
    schedule_process_exit(kDeleteExitStatus, kDeleteExitDelay);
    return true;
  }
  // Reached by any other fun, and by reset or add outside 1 to 9 or with a refused frontType: the
  // command is consumed without any action.
  console_line("param is not executable\n");
  return true;
}

bool parseJsonMessageLOG(const std::string& json_str) {
  static const EnvelopeTexts kTexts{"Error parsing JSON: ", "'messageBody' is missing or not a string",
                                    "'messageBody' is empty.", "Failed to parse 'messageBody': ", true};
  const auto cmd = open_envelope(json_str, kTexts);
  if (!cmd) return false;
  // The first missing member stops the check, and its name is printed in the line.
  static const char* const required_fields[] = {"guid", "code", "processNo", "id",
                                                "level", "grade", "logtype", "frontType"};
  for (const char* key : required_fields) {
    if (!has(*cmd, key)) {
      console_line(std::string("Missing '") + key + "' in messageBody.\n");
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
    console_error(std::string("Error extracting fields: ") + e.what() + "\n");
    return false;
  }
  if (!command_for_this_process(processNo, false)) return true;
  // The role program names the role a log command is meant for by its
  // subdirectory; velmora takes every frontType.
  const std::string own_front_type = program_role().log_command_front_type();
  // An empty own frontType matches every command. Otherwise a command with a different frontType
  // is consumed without a reply.
  if (!own_front_type.empty() && frontType != own_front_type) {
    console_line("msg frontType: " + frontType + " doesn't match self frontType: " + own_front_type + "\n");
    return true;
  }
  log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置的%s%d号进程处理日志上送消息",
             program_role().log_name().c_str(), g_front_seg_index);
  std::string seen = command_index_line(processNo);
  if (!own_front_type.empty()) seen += "msg frontType: " + frontType + "  self frontType: " + own_front_type + "\n";
  ConsoleOut() << seen;
  // The acknowledgement goes out before code and the values are checked. A set_log with unusable
  // values, or any other code, still gets the "received" reply.
  send_reply_to_queue(guid, "1", "收到实时日志指令");
  if (code == "set_log") {
    // All four tests must pass, and id must be neither empty nor blank.
    if ((level == "terminal" || level == "measurepoint") && (grade == "NORMAL" || grade == "DEBUG") &&
        (logtype == "com" || logtype == "data") && !id.empty() && !is_blank(id)) {
      process_log_command(id, level, grade, logtype);
    } else {
      console_line("type doesn't match\n");
      log_format(log_warn, "process", kLogTextBytes, "【WARN】前置的%s%d号进程处理日志上送消息,格式不正确",
                 program_role().log_name().c_str(), g_front_seg_index);
    }
    console_line("this msg should only execute once\n");
  }
  return true;
}
