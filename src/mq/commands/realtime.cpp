#include "mq/commands/realtime.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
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

constexpr int kRealStateRequests = 60;   // real-time requests per command

// The real-time command's members; `read_line` takes "line", whose type the
// two programs read differently.
template <class ReadLine>
bool parse_realtime(const std::string& body, std::string& devSeries, ReadLine read_line, bool& realData,
                    bool& soeData, int& limit) {
  static const EnvelopeTexts kTexts{"Failed to parse JSON message: ", "'messageBody' is missing or not a string.",
                                    "'messageBody' is empty.", "Failed to parse 'messageBody': ", false};
  const auto cmd = open_envelope(body, kTexts);
  if (!cmd) return false;
  for (const char* key : {"devSeries", "line", "realData", "soeData", "limit"}) {
    if (!has_member(*cmd, key)) {
      console_error("Missing expected fields in 'messageBody'.");
      return false;
    }
  }
  try {
    devSeries = (*cmd)["devSeries"].get<std::string>();
    read_line((*cmd)["line"]);
    realData = (*cmd)["realData"].get<bool>();
    soeData = (*cmd)["soeData"].get<bool>();
    limit = json_int((*cmd)["limit"]);
  } catch (const json::exception& e) {
    console_error(std::string("Type error while extracting fields: ") + e.what());
    return false;
  }
  if (has_member(*cmd, "guid") && (*cmd)["guid"].is_string()) {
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
        line = static_cast<unsigned short>(static_cast<uint64_t>(json_integer(j)) & 0xFFFFu);
      },
      realData, soeData, limit);
}

bool parseJsonMessageRT(const std::string& body, std::string& devSeries, std::string& line, bool& realData,
                        bool& soeData, int& limit) {
  return parse_realtime(
      body, devSeries, [&line](const json& j) { line = j.get<std::string>(); }, realData, soeData, limit);
}

bool realtime_id_too_long(const std::string& what, const std::string& id) {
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
  if (!parseJsonMessageRT(body, devSeries, line, realData, soeData, limit)) {
    console_error("Failed to parse the JSON message.");
    format_log_msg(buf, sizeof(buf), "【ERROR】前置消费topic:%s_%s的实时触发消息失败,消息的json格式不正确",
                   FRONT_INST.c_str(), G_MQCONSUMER_TOPIC_RT.c_str());
    log_error("process", buf);
    return RECONSUME_LATER;
  }
  if (realtime_id_too_long("devSeries", devSeries)) return CONSUME_SUCCESS;
  if (!devSeries.empty() && line != 0) {
    ClientManager::instance().set_real_state_count(devSeries, kRealStateRequests, line);
    return CONSUME_SUCCESS;
  }
  console_error("rtdata is NULL.");
  log_command_topic(log_error, "【ERROR】前置的%s%d号进程处理topic:%s_%s的实时触发消息失败,消息中没有终端或监测点",
                    G_MQCONSUMER_TOPIC_RT);
  return RECONSUME_LATER;
}
