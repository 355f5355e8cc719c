/*
 * Reads the real-time data command and asks the client manager to poll a terminal's point for a
 * fixed number of real-time requests. parse_realtime holds the reading shared by both parser
 * forms. The forms differ only in how "line" is read, which is passed in as a callable that throws
 * CommandFieldError on a bad value. The callback logs receipt and parses with the numeric form.
 * Because the command names no process, it is refused through answers_unaddressed_refusal. An
 * over-long devSeries is dropped, and otherwise the request count is set. Every outcome after the
 * body is taken consumes the message.
 */
#include "mq/commands/realtime.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/outside_json.h"
#include "device/client_manager.h"
#include "ledger/ledger_text_check.h"
#include "log/log.h"
#include "mq/commands/command_steps.h"
#include "mq/json_fields.h"
#include "mq/replies.h"

using nlohmann::json;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::RECONSUME_LATER;

namespace {

// The count handed to set_real_state_count for each accepted command, whatever "limit" holds.
constexpr int kRealStateRequests = 60;   // real-time requests per command

// The real-time command's members; `read_line` takes "line", whose type the
// two programs read differently. Every member is read with its type (and
// "line" with its range) before the command is acknowledged: one that
// cannot be used refuses the command, described in `refusal`.
template <class ReadLine>
bool parse_realtime(const std::string& body, std::string& devSeries, ReadLine read_line, bool& realData,
                    bool& soeData, int& limit, CommandRefusal* refusal) {
  static const EnvelopeTexts kTexts{"Failed to parse JSON message: ", "'messageBody' is missing or not a string.",
                                    "'messageBody' is empty.", "Failed to parse 'messageBody': ", false};
  // The local lets the code below write the guid and the reason unconditionally when the caller
  // passes no refusal.
  CommandRefusal unused;
  CommandRefusal& r = refusal ? *refusal : unused;
  const auto cmd = open_envelope(body, kTexts, &r);
  if (!cmd) return false;
  // "guid" is optional: another type counts as absent.
  if (const auto g = cmd->find("guid"); cmd->is_object() && g != cmd->end() && g->is_string()) r.guid = *g;
  for (const char* key : {"devSeries", "line", "realData", "soeData", "limit"}) {
    if (!has_member(*cmd, key)) {
      console_error("Missing expected fields in 'messageBody'.");
      r.why = std::string("\"") + key + "\" is missing";
      return false;
    }
  }
  try {
    devSeries = text_field(*cmd, "devSeries");
    if (devSeries.empty()) throw CommandFieldError("devSeries", "is empty");
    // A throw from `read_line` lands in the same catch, so a bad "line" refuses the command like
    // any other member.
    read_line((*cmd)["line"]);
    realData = flag_field(*cmd, "realData");
    soeData = flag_field(*cmd, "soeData");
    limit = static_cast<int>(whole_field(*cmd, "limit", kIntRange));
  } catch (const CommandFieldError& e) {
    console_error(std::string("Type error while extracting fields: ") + e.what());
    r.why = e.what();
    return false;
  }
  // The step-1 reply comes only after every member has been read, and only with a string guid, so
  // a refused command never gets one.
  if (!r.guid.empty()) send_reply_to_queue(r.guid, "1", "收到三秒数据指令");
  return true;
}

}  // namespace

bool parseJsonMessageRT(const std::string& body, std::string& devSeries, unsigned short& line, bool& realData,
                        bool& soeData, int& limit, CommandRefusal* refusal) {
  // The value already lies within kLineRange before the cast to unsigned short.
  return parse_realtime(
      body, devSeries,
      [&line](const json& j) { line = static_cast<unsigned short>(whole_value(j, "line", kLineRange)); },
      realData, soeData, limit, refusal);
}

bool parseJsonMessageRT(const std::string& body, std::string& devSeries, std::string& line, bool& realData,
                        bool& soeData, int& limit, CommandRefusal* refusal) {
  return parse_realtime(
      body, devSeries,
      [&line](const json& j) {
        // A number here, for example "line": 3, is refused, and shown_value puts the offending
        // value into the reason.
        if (!j.is_string()) throw CommandFieldError("line", shown_value(j) + " is not a text");
        line = j.get<std::string>();
      },
      realData, soeData, limit, refusal);
}

bool realtime_id_too_long(const std::string& what, const std::string& id) {
  // An id exactly kMaxLedgerIdBytes long is accepted; one byte more is refused.
  if (id.size() <= kMaxLedgerIdBytes) return false;
  console_error("[rtdata] " + what + " of " + std::to_string(id.size()) + " bytes refused: a ledger id has at most " +
                std::to_string(kMaxLedgerIdBytes));
  log_format(log_error, "process", kLogTextBytes, "【ERROR】前置消费topic:%s_%s的实时触发消息失败,%s过长(%zu字节)",
             FRONT_INST.c_str(), G_MQCONSUMER_TOPIC_RT.c_str(), what.c_str(), id.size());
  return true;
}

ConsumeStatus myMessageCallbackrtdata(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  std::string keys;
  if (!take_command_body(msg, body, keys)) return RECONSUME_LATER;
  const LargeCommandHeap heap(body);
  char buf[256];
  format_log_msg(buf, sizeof(buf), "【NORMAL】前置消费topic:%s_%s的实时触发消息", FRONT_INST.c_str(),
                 G_MQCONSUMER_TOPIC_RT.c_str());
  log_info("process", buf);
  print_command_received("rtdata Callback received message: ", body, keys);

  std::string devSeries;
  unsigned short line = 0;
  bool realData = false;
  bool soeData = false;
  int limit = 0;
  CommandRefusal refusal;
  if (!parseJsonMessageRT(body, devSeries, line, realData, soeData, limit, &refusal)) {
    console_error("Failed to parse the JSON message.");
    // Consumed: delivered again it would be refused again, for ever. It
    // names no process, so one process of the installation answers it.
    refuse_platform_command("rtdata", "实时触发消息", G_MQCONSUMER_TOPIC_RT, refusal, answers_unaddressed_refusal());
    return CONSUME_SUCCESS;
  }
  // Checked before set_real_state_count so that per-id state does not grow by an id no ledger can
  // hold.
  if (realtime_id_too_long("devSeries", devSeries)) return CONSUME_SUCCESS;
  ClientManager::instance().set_real_state_count(devSeries, kRealStateRequests, line);
  return CONSUME_SUCCESS;
}
