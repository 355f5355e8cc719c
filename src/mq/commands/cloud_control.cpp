#include "mq/commands/cloud_control.h"

#include <cerrno>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "device/client_manager.h"
#include "device/cloud_reply_sink.h"
#include "device/frame.h"
#include "log/log.h"
#include "mq/cloud_reply_text.h"
#include "mq/command_session.h"
#include "mq/commands/command_steps.h"
#include "mq/device_value_replies.h"

using nlohmann::json;

namespace {

constexpr int kRead = 1;
constexpr int kWrite = 2;

std::string dev_id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return std::to_string(v.get<double>());  // fixed, six decimals
  return {};
}

// "Type" as text, converted with automatic base; false when it does not
// convert or leaves the int range.
bool type_from_text(const std::string& text, int& out) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 0);
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

template <class T>
std::string joined(const std::vector<T>& values) {
  std::ostringstream out;
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  return out.str();
}

// The float a number is narrowed to. False, with an infinity of its sign,
// when it is not a number or lies beyond the float range (rounding to the
// nearest float would give infinity); that conversion is undefined, so it
// is not made.
bool as_float(double d, float& out) {
  constexpr double kRoundsToInfinity = static_cast<double>(FLT_MAX) + 0x1p103;  // half a step above FLT_MAX
  const float sign = d > 0 ? 1.0f : -1.0f;
  if (!(std::fabs(d) < kRoundsToInfinity)) {
    out = std::copysign(HUGE_VALF, sign);
    return false;
  }
  out = std::fabs(d) > FLT_MAX ? std::copysign(FLT_MAX, sign) : static_cast<float>(d);
  return true;
}

// A value write the device cannot be sent (too many values for one frame,
// a value no float holds): the terminal was just marked busy with the
// command, so the platform gets the failure reply at once and the terminal
// is freed, rather than waiting out the busy time-out for nothing. False:
// the command is reported as malformed.
bool refuse_write(const std::string& dev_id, int state, const std::string& why) {
  console_error("[parsemsg] value write refused: " + why + "\n");
  finish_for_state(400, dev_id, state);
  return false;
}

// Directory listing or file fetch: "Name" must be a string.
bool file_command(const std::string& dev_id, const std::string& guid, const json& msg, int busytype) {
  const auto name = msg.find("Name");
  if (name == msg.end() || !name->is_string()) {
    // Nothing can be asked of the device: the platform gets the failure
    // reply now, and the terminal stays free for the next command.
    refuse_command(busytype == READING_FILEMENU ? CLOUD_FILEMENU : CLOUD_FILEDATA, dev_id, guid);
    return false;
  }
  const std::string text = name->get<std::string>();
  if (recordguid(dev_id, guid, busytype, 1) != 0) return true;
  auto& mgr = ClientManager::instance();
  if (busytype == READING_FILEMENU) {
    console_line("[dir parsemsg] Name: " + text + "\n");
    mgr.add_file_menu_action_to_device(dev_id, text);
  } else {
    console_line("[file parsemsg] Name: " + text + "\n");
    mgr.add_file_download_action_to_device(dev_id, text);
  }
  return true;
}

bool value_command(const std::string& dev_id, const std::string& guid, const json& msg) {
  const auto cldid = msg.find("Cldid");
  const auto data_type = msg.find("DataType");
  const auto operate = msg.find("Operate");
  const auto array = msg.find("DataArray");
  if (cldid == msg.end() || !cldid->is_number_integer()) return false;
  if (data_type == msg.end() || !data_type->is_number_integer()) return false;
  if (operate == msg.end() || !operate->is_number_integer()) return false;
  if (array == msg.end() || !array->is_array()) return false;
  const long long point = cldid->get<long long>();
  const long long type = data_type->get<long long>();
  const long long op = operate->get<long long>();
  std::ostringstream head;
  head << "[parsemsg] Cldid=" << point << ", DataType=0x" << std::hex << type << std::dec << ", Operate=" << op
       << "\n";
  console_line(head.str());
  auto& mgr = ClientManager::instance();

  if (type == DATATYPE_FIXEDVALUE) {
    std::vector<float> values;
    std::size_t beyond_float = 0;   // values that would reach the device as infinity
    for (const json& e : *array) {
      if (!e.is_number()) return false;
      float f = 0;
      if (!as_float(e.get<double>(), f)) ++beyond_float;
      values.push_back(f);
    }
    console_line("[0x0C] DataArray=[" + joined(values) + "]\n");
    if (op != kRead && op != kWrite) return false;
    const auto seq = static_cast<std::uint16_t>(point);
    if (op == kRead) {
      if (recordguid(dev_id, guid, READING_FIXEDVALUE, 2) != 0) return true;
      mgr.get_fixedvalue_action_to_device(dev_id, seq);
      mgr.get_fixedvaluedes_action_to_device(dev_id);
    } else {
      if (recordguid(dev_id, guid, SETTING_FIXEDVALUE, 1) != 0) return true;
      if (values.size() > kMaxSetFixValues) {
        return refuse_write(dev_id, SETTING_FIXEDVALUE,
                            std::to_string(values.size()) + " values, one frame holds at most " +
                                std::to_string(kMaxSetFixValues));
      }
      if (beyond_float != 0) {
        return refuse_write(dev_id, SETTING_FIXEDVALUE,
                            std::to_string(beyond_float) + " value(s) beyond the range of a float");
      }
      mgr.set_fixedvalue_action_to_device(dev_id, seq, values);
    }
    return true;
  }
  if (type == DATATYPE_INTERFIXEDVALUE) {
    std::vector<std::uint16_t> values;
    for (const json& e : *array) {
      if (!e.is_number_integer()) return false;
      if (e.is_number_unsigned() ? e.get<unsigned long long>() > 65535
                                 : (e.get<long long>() < 0 || e.get<long long>() > 65535))
        return false;
      const auto v = e.get<long long>();
      values.push_back(static_cast<std::uint16_t>(v));
    }
    console_line("[0x0D] DataArray=[" + joined(values) + "]\n");
    if (op != kRead && op != kWrite) return false;
    if (op == kRead) {
      if (recordguid(dev_id, guid, READING_INTERFIXEDVALUE, 3) != 0) return true;
      mgr.get_interfixedvalue_action_to_device(dev_id);
      mgr.get_fixedvalucontrolword_action_to_device(dev_id, 1);
      mgr.get_fixedvalucontrolword_action_to_device(dev_id, 2);
    } else {
      if (recordguid(dev_id, guid, SETTING_INTERFIXEDVALUE, 1) != 0) return true;
      if (values.size() > kMaxSetInterFixValues) {
        return refuse_write(dev_id, SETTING_INTERFIXEDVALUE,
                            std::to_string(values.size()) + " values, one frame holds at most " +
                                std::to_string(kMaxSetInterFixValues));
      }
      mgr.set_interfixedvalue_action_to_device(dev_id, values);
    }
    return true;
  }
  return false;
}

}  // namespace

bool parseJsonMessageCLOUD(const std::string& body, std::string& dev_id, std::string& guid, json& detail,
                           std::string& front_ip, int& node) {
  guid.clear();
  dev_id.clear();
  front_ip.clear();
  node = 0;
  detail = json::object();
  json root;
  try {
    root = json::parse(body, nullptr, true, false);
  } catch (const json::exception& e) {
    // Also a number beyond the double range (out_of_range): no command.
    console_error(std::string("[parseJsonMessageCLOUD] JSON parse error: ") + e.what() + "\n");
    return false;
  }
  if (!root.is_object()) return true;
  if (auto it = root.find("guid"); it != root.end() && it->is_string()) guid = it->get<std::string>();
  if (auto it = root.find("FrontIP"); it != root.end() && it->is_string()) front_ip = it->get<std::string>();
  if (auto it = root.find("Node"); it != root.end() && it->is_number_integer()) node = it->get<int>();
  if (auto it = root.find("Dev_id"); it != root.end()) dev_id = dev_id_text(*it);
  if (auto it = root.find("Detail"); it != root.end() && it->is_object()) detail = *it;
  return true;
}

bool parsemsg(const std::string& dev_id, const std::string& guid, const json& detail) {
  try {
    if (!detail.is_object()) return false;
    const auto t = detail.find("Type");
    if (t == detail.end()) return false;
    int type = 0;
    if (t->is_number_unsigned()) {
      if (t->get<unsigned long long>() > INT_MAX) return true;  // out of the int range: nothing to do
      type = t->get<int>();
    } else if (t->is_number_integer()) {
      const long long v = t->get<long long>();
      if (v < INT_MIN || v > INT_MAX) return true;
      type = static_cast<int>(v);
    } else if (t->is_string()) {
      if (!type_from_text(t->get<std::string>(), type)) return true;
    } else {
      return false;
    }
    json msg = json::object();
    if (auto m = detail.find("Msg"); m != detail.end() && m->is_object()) msg = *m;

    switch (type) {
      case CLOUD_FILEMENU: return file_command(dev_id, guid, msg, READING_FILEMENU);
      case CLOUD_FILEDATA: return file_command(dev_id, guid, msg, READING_FILEDATA);
      case CLOUD_FIXEDVALUE: return value_command(dev_id, guid, msg);
      default: return false;
    }
  } catch (const std::exception& e) {
    console_error(std::string("[parsemsg] exception: ") + e.what() + "\n");
  } catch (...) {
    console_error("[parsemsg] unknown exception\n");
  }
  return true;
}

rocketmq::ConsumeStatus cloudMessageCallback(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return rocketmq::RECONSUME_LATER;
  std::string body, keys;
  if (!take_command_body(msg, body, keys)) return rocketmq::RECONSUME_LATER;
  log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置消费topic:%s_%s的云前置控制消息", FRONT_INST.c_str(),
             G_MQCONSUMER_TOPIC_CLOUD.c_str());
  print_command_received("cloud Callback received message: ", body, keys);

  std::string dev_id, guid, front_ip;
  json detail;
  int node = 0;
  if (!parseJsonMessageCLOUD(body, dev_id, guid, detail, front_ip, node)) {
    console_error("Failed to parse the JSON message.\n");
    log_format(log_error, "process", kLogTextBytes, "【ERROR】前置消费topic:%s_%s的云前置控制消息失败,消息的json格式不正确",
               FRONT_INST.c_str(), G_MQCONSUMER_TOPIC_CLOUD.c_str());
    return rocketmq::RECONSUME_LATER;
  }
  console_line("[CLOUD Msg Parsed] guid=" + guid + ", devid=" + dev_id + ", FrontIP=" + front_ip +
               ", Node=" + std::to_string(node) + "\n");
  if (front_ip != FRONT_IP || node != g_front_seg_index) {
    console_line("当前进程不消费这个消息\n");
    return rocketmq::CONSUME_SUCCESS;
  }
  if (!parsemsg(dev_id, guid, detail)) {
    console_error("clouddata is error.\n");
    char buf[256];
    format_log_msg(buf, sizeof buf, "【ERROR】前置的%d号进程处理topic:%s_%s的云前置控制消息失败,消息无法解析",
                   g_front_seg_index, FRONT_INST.c_str(), G_MQCONSUMER_TOPIC_CLOUD.c_str());
    log_error("process", buf);
  }
  return rocketmq::CONSUME_SUCCESS;
}

void install_cloud_reply_sink() {
  CloudReplySink sink;
  sink.save_set_value = save_set_value;
  sink.send_set_value_reply = send_set_value_reply;
  sink.save_internal_value = save_internal_value;
  sink.save_internal_info = save_internal_info;
  sink.send_internal_value_reply = send_internal_value_reply;
  sink.send_file_list = send_file_list;
  sink.reply_for_state = reply_for_state;
  sink.finish_for_state = finish_for_state;
  sink.command_guid = command_guid_for_state;
  sink.finish_command = finish_command;
  set_cloud_reply_sink(std::move(sink));
}
