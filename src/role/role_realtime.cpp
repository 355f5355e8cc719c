#include "role/role_realtime.h"

#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "events/trigger_files.h"
#include "log/log.h"
#include "mq/replies.h"
#include "role/role_table.h"

using nlohmann::json;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::RECONSUME_LATER;

bool parse_role_realtime(const std::string& body, std::string& devSeries, std::string& line, bool& realData,
                         bool& soeData, int& limit) {
  json cmd;
  try {
    const json outer = json::parse(body);
    if (!outer.is_object() || !outer.contains("messageBody") || !outer["messageBody"].is_string()) {
      std::cerr << "'messageBody' is missing or is not a string\n";
      return false;
    }
    cmd = json::parse(outer["messageBody"].get<std::string>());
  } catch (const std::exception& e) {
    std::cerr << "Error parsing JSON: " << e.what() << "\n";
    return false;
  }
  for (const char* key : {"devSeries", "line", "realData", "soeData", "limit"}) {
    if (!cmd.is_object() || !cmd.contains(key)) {
      std::cerr << "Missing expected fields in 'messageBody'.\n";
      return false;
    }
  }
  try {
    devSeries = cmd["devSeries"].get<std::string>();
    line = cmd["line"].get<std::string>();
    realData = cmd["realData"].get<bool>();
    soeData = cmd["soeData"].get<bool>();
    const json& l = cmd["limit"];
    limit = l.is_boolean() ? (l.get<bool>() ? 1 : 0) : static_cast<int>(l.get<double>());
  } catch (const json::exception& e) {
    std::cerr << "Type error while extracting fields: " << e.what() << "\n";
    return false;
  }
  auto guid = cmd.find("guid");
  if (guid != cmd.end() && guid->is_string() && !guid->get<std::string>().empty()) {
    send_reply_to_queue(guid->get<std::string>(), "1", "收到三秒数据指令");
  }
  return true;
}

rocketmq::ConsumeStatus role_realtime_callback(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body, keys;
  if (!take_command_body(msg, body, keys)) return RECONSUME_LATER;
  char buf[512];
  format_log_msg(buf, sizeof buf, "【NORMAL】前置消费topic:%s_%s的实时触发消息", FRONT_INST.c_str(),
                 G_MQCONSUMER_TOPIC_RT.c_str());
  log_info("process", buf);
  print_command_received("rtdata Callback received message: ", body, keys);

  std::string devSeries, line;
  bool realData = false, soeData = false;
  int limit = 0;
  if (!parse_role_realtime(body, devSeries, line, realData, soeData, limit)) {
    std::cerr << "Failed to parse the JSON message.\n";
    format_log_msg(buf, sizeof buf, "【ERROR】前置消费topic:%s_%s的实时触发消息失败,消息的json格式不正确",
                   FRONT_INST.c_str(), G_MQCONSUMER_TOPIC_RT.c_str());
    log_error("process", buf);
    return RECONSUME_LATER;
  }
  if (devSeries.empty() || line.empty()) {
    std::cerr << "rtdata is NULL.\n";
    format_log_msg(buf, sizeof buf, "【ERROR】前置的%s%d号进程处理topic:%s_%s的实时触发消息失败,终端或监测点为空",
                   get_front_msg_from_subdir().c_str(), g_front_seg_index, FRONT_INST.c_str(),
                   G_MQCONSUMER_TOPIC_RT.c_str());
    log_error("process", buf);
    return RECONSUME_LATER;
  }
  int dev_index = -1;
  int mp_index = -1;
  {
    std::lock_guard<std::mutex> lock(ledgermtx);
    dev_index = find_dev_index_from_dev_id(devSeries);
    mp_index = find_mp_index_from_mp_id(line);
  }
  if (dev_index == -1 || mp_index == -1) {
    std::cerr << "dev index or mp index is not found\n";
    return RECONSUME_LATER;
  }
  if (!createXmlFile(dev_index, mp_index, realData, soeData, limit, "new")) {
    log_error("process", "【ERROR】前置无法创建实时数据触发文件");
    std::cerr << "Failed to create the XML file.\n";
    return RECONSUME_LATER;
  }
  return CONSUME_SUCCESS;
}
