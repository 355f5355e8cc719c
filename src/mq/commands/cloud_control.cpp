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
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "device/client_manager.h"
#include "device/cloud_reply_sink.h"
#include "device/frame.h"
#include "log/log.h"
#include "mq/cloud_reply_text.h"
#include "mq/command_session.h"
#include "mq/commands/command_steps.h"
#include "mq/device_value_replies.h"
#include "mq/json_fields.h"

using nlohmann::json;

namespace {

constexpr int kRead = 1;
constexpr int kWrite = 2;

std::string dev_id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return std::to_string(v.get<double>());  // fixed, six decimals
  throw CommandFieldError("Dev_id", shown_value(v) + " is neither a text nor a number");
}

// "Type" as text, converted with automatic base; false when it does not
// convert whole or leaves the int range.
bool type_from_text(const std::string& text, int& out) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 0);
  if (end == s || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// "Type" of Detail: a whole number, or a text converted with automatic base.
int read_type(const json& detail) {
  const json& t = required_member(detail, "Type");
  if (t.is_string()) {
    int type = 0;
    if (!type_from_text(t.get<std::string>(), type)) {
      throw CommandFieldError("Type", shown_value(t) + " does not read as a whole number within an int");
    }
    return type;
  }
  if (t.is_number_float()) throw CommandFieldError("Type", shown_value(t) + " is not an integer");
  return static_cast<int>(whole_value(t, "Type", kIntRange));
}

// The integer member `key` of Msg within `range`: floating numbers are no
// integers here.
long long msg_integer(const json& msg, const char* key, WholeRange range) {
  const json& v = required_member(msg, key);
  if (v.is_number_float()) throw CommandFieldError(key, shown_value(v) + " is not an integer");
  return whole_value(v, key, range);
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
  const std::string text = text_field(msg, "Name");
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
  // Cldid fills the 16-bit sequence number of the point.
  const long long point = msg_integer(msg, "Cldid", kUint16Range);
  const long long type = msg_integer(msg, "DataType", kIntRange);
  const long long op = msg_integer(msg, "Operate", kIntRange);
  const auto array = msg.find("DataArray");
  if (array == msg.end()) throw CommandFieldError("DataArray", "is missing");
  if (!array->is_array()) throw CommandFieldError("DataArray", shown_value(*array) + " is no array");
  if (type != DATATYPE_FIXEDVALUE && type != DATATYPE_INTERFIXEDVALUE) {
    throw CommandFieldError("DataType", std::to_string(type) + " is neither 12 nor 13");
  }
  if (op != kRead && op != kWrite) throw CommandFieldError("Operate", std::to_string(op) + " is neither 1 nor 2");
  std::ostringstream head;
  head << "[parsemsg] Cldid=" << point << ", DataType=0x" << std::hex << type << std::dec << ", Operate=" << op
       << "\n";
  console_line(head.str());
  auto& mgr = ClientManager::instance();

  if (type == DATATYPE_FIXEDVALUE) {
    std::vector<float> values;
    std::size_t beyond_float = 0;   // values that would reach the device as infinity
    for (const json& e : *array) {
      if (!e.is_number()) throw CommandFieldError("DataArray", "holds " + shown_value(e) + ", not a number");
      float f = 0;
      if (!as_float(e.get<double>(), f)) ++beyond_float;
      values.push_back(f);
    }
    console_line("[0x0C] DataArray=[" + joined(values) + "]\n");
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
      if (e.is_number_float()) throw CommandFieldError("DataArray", "holds " + shown_value(e) + ", not an integer");
      values.push_back(static_cast<std::uint16_t>(whole_value(e, "DataArray", kUint16Range)));
    }
    console_line("[0x0D] DataArray=[" + joined(values) + "]\n");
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
  return false;   // not reached: DataType was checked
}

}  // namespace

bool parseJsonMessageCLOUD(const std::string& body, std::string& dev_id, std::string& guid, json& detail,
                           std::string& front_ip, int& node, CommandRefusal* refusal) {
  guid.clear();
  dev_id.clear();
  front_ip.clear();
  node = 0;
  detail = json::object();
  CommandRefusal unused;
  CommandRefusal& r = refusal ? *refusal : unused;
  std::optional<json> root = read_command_json(body, 1, r);
  if (!root) {
    console_error("[parseJsonMessageCLOUD] JSON parse error: " + r.why + "\n");
    r.why = json_error_text(r.why);
    return false;
  }
  if (!root->is_object()) {
    r.why = "the command is no object";
    return false;
  }
  try {
    if (auto g = optional_text_field(*root, "guid")) r.guid = guid = std::move(*g);
    front_ip = optional_text_field(*root, "FrontIP").value_or("");
    node = static_cast<int>(optional_whole_field(*root, "Node", kProcessNoRange).value_or(0));
    if (auto it = root->find("Dev_id"); it != root->end()) dev_id = dev_id_text(*it);
    const auto d = root->find("Detail");
    if (d == root->end()) throw CommandFieldError("Detail", "is missing");
    if (!d->is_object()) throw CommandFieldError("Detail", shown_value(*d) + " is no object");
    // Moved, not copied: it may be large, and most fronts do not take it.
    detail = std::move(*d);
  } catch (const CommandFieldError& e) {
    r.why = e.what();
    return false;
  }
  return true;
}

bool parsemsg(const std::string& dev_id, const std::string& guid, const json& detail) {
  int type = 0;
  try {
    type = read_type(detail);
    json msg = json::object();
    if (auto m = detail.find("Msg"); m != detail.end()) {
      if (!m->is_object()) throw CommandFieldError("Msg", shown_value(*m) + " is no object");
      msg = *m;
    }
    switch (type) {
      case CLOUD_FILEMENU: return file_command(dev_id, guid, msg, READING_FILEMENU);
      case CLOUD_FILEDATA: return file_command(dev_id, guid, msg, READING_FILEDATA);
      case CLOUD_FIXEDVALUE: return value_command(dev_id, guid, msg);
      default: throw CommandFieldError("Type", std::to_string(type) + " is no cloud-control command");
    }
  } catch (const CommandFieldError& e) {
    // Nothing was asked of the device and the terminal stays free: the
    // platform hears at once why.
    console_error(std::string("[parsemsg] command refused: ") + e.what() + "\n");
    refuse_command(type, dev_id, guid, e.what());
    return false;
  } catch (const std::exception& e) {
    console_error(std::string("[parsemsg] exception: ") + e.what() + "\n");
  } catch (...) {
    console_error("[parsemsg] unknown exception\n");
  }
  return true;
}

namespace {

// Whether a refused command is this process's to answer, as far as its
// address reads: its FrontIP names this front, and its Node this process;
// a Node that cannot be read is answered by the one process of the front
// that answers what names no process.
bool refusal_is_ours(const std::string& body) {
  const auto ip = outside_json_top_member(body, "FrontIP");
  if ((ip && ip->is_string() ? ip->get<std::string>() : std::string()) != FRONT_IP) return false;
  const auto n = outside_json_top_member(body, "Node");
  if (n && n->is_number_integer() && *n >= 0 && *n <= kProcessNoRange.max) return *n == g_front_seg_index;
  return answers_unaddressed_refusal();
}

}  // namespace

rocketmq::ConsumeStatus cloudMessageCallback(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return rocketmq::RECONSUME_LATER;
  std::string body, keys;
  if (!take_command_body(msg, body, keys)) return rocketmq::RECONSUME_LATER;
  const LargeCommandHeap heap(body);
  log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置消费topic:%s_%s的云前置控制消息", FRONT_INST.c_str(),
             G_MQCONSUMER_TOPIC_CLOUD.c_str());
  print_command_received("cloud Callback received message: ", body, keys);

  std::string dev_id, guid, front_ip;
  json detail;
  int node = 0;
  CommandRefusal refusal;
  if (!parseJsonMessageCLOUD(body, dev_id, guid, detail, front_ip, node, &refusal)) {
    // Consumed: delivered again it would be refused again, by every front.
    console_error("Failed to parse the JSON message.\n");
    console_error("[cloud] command refused: " + refusal.why);
    log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程拒绝了topic:%s_%s的云前置控制消息: %s",
               program_role().log_name().c_str(), g_front_seg_index, FRONT_INST.c_str(),
               G_MQCONSUMER_TOPIC_CLOUD.c_str(), refusal.why.c_str());
    if (!refusal.guid.empty() && refusal_is_ours(body)) {
      queue_cloud_reply(400, 0, refusal.guid, {}, refusal.why);
    }
    return rocketmq::CONSUME_SUCCESS;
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
