#include "mq/commands/recall.h"

#include <charconv>
#include <ctime>
#include <list>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "events/local_time.h"
#include "events/recall.h"
#include "log/log.h"
#include "mq/commands/command_steps.h"
#include "mq/replies.h"

using nlohmann::json;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::RECONSUME_LATER;

namespace {

constexpr int64_t kHour = 3600;

std::string epoch_to_local_text(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The number of slices Get_Recall_Time_Char makes of a span, without
// making them.
size_t slice_count(const std::string& start, const std::string& end) {
  const int64_t s = parse_time_to_epoch(start);
  const int64_t e = parse_time_to_epoch(end);
  if (s == 0 || e == 0 || s >= e) return 0;
  return static_cast<size_t>((e - s) / kHour + 1);
}

// A terminal whose process number is not a number (a hand-edited update
// file can carry anything) belongs to no process but the all-in-one one.
bool this_process(const terminal_dev& t) {
  if (g_front_seg_index == 0) return true;
  const char* first = t.processNo.data();
  const char* last = first + t.processNo.size();
  while (first != last && (*first == ' ' || *first == '\t')) ++first;
  if (first != last && *first == '+') ++first;
  int number = 0;
  const auto [ptr, ec] = std::from_chars(first, last, number);
  return ec == std::errc() && number == g_front_seg_index;
}

RecallResult refuse_recall(const std::string& why) {
  console_error("recall command refused: " + why);
  char buf[256];
  const std::string text = "【ERROR】前置的" + program_role().log_name() + std::to_string(g_front_seg_index) +
                           "号进程拒绝补招指令: " + why;
  format_log_msg(buf, sizeof(buf), "%s", text.c_str());
  log_error("process", buf);
  return RecallResult::TooLarge;
}

RecallResult refuse_too_many_requests() {
  return refuse_recall("more than " + std::to_string(kRecallMaxPiecesPerCommand) + " requests in one command");
}

// The recall list holds at most kRecallMaxQueuedPieces: a new command is
// always taken and the oldest pieces make room (velmora never writes the
// list out, and the platform's latest request is the one it waits for).
// The drops are counted and reported in one line a minute.
struct ListDrops {
  uint64_t pending = 0;        // dropped since the last line
  uint64_t last_line_ms = 0;
  bool reported = false;
};
ListDrops g_list_drops;   // under g_StatisticLackList_list_mutex

constexpr uint64_t kDropLineIntervalMs = 60000;

// REQUIRES: g_StatisticLackList_list_mutex held.
void trim_recall_list_locked() {
  while (g_StatisticLackList.size() > kRecallMaxQueuedPieces) {
    g_StatisticLackList.pop_front();
    ++g_list_drops.pending;
  }
  if (g_list_drops.pending == 0) return;
  const uint64_t now = process_clock().monotonic_ms();
  if (g_list_drops.reported && now - g_list_drops.last_line_ms < kDropLineIntervalMs) return;
  const std::string count = std::to_string(g_list_drops.pending);
  console_line("[recall] recall list full (" + std::to_string(kRecallMaxQueuedPieces) + " pieces): dropped the " +
               count + " oldest piece(s)");
  char buf[256];
  format_log_msg(buf, sizeof(buf), "【WARN】前置补招队列已满,丢弃了最早的%s个补招时段", count.c_str());
  log_warn("process", buf);
  g_list_drops = ListDrops{0, now, true};
}

struct Request {
  std::string id, start, end, steady, voltage;
};

// False once `out` holds more requests than one command may queue pieces
// (every request with a readable span gives at least one piece): the ids and
// the intervals of a small command multiply, so they are not collected whole
// before the bound is checked.
bool add_requests(std::vector<Request>& out, const std::string& id, const json& intervals, const std::string& steady,
                  const std::string& voltage) {
  for (const auto& iv : intervals) {
    if (out.size() >= kRecallMaxPiecesPerCommand) return false;
    const std::string text = iv.get<std::string>();
    const auto tilde = text.find('~');
    Request r{id, text, text, steady, voltage};
    if (tilde != std::string::npos) {
      r.start = text.substr(0, tilde);
      r.end = text.substr(tilde + 1);
    }
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace

void Get_Recall_Time_Char(const std::string& start_time_str, const std::string& end_time_str,
                          std::vector<RecallInfo>& list) {
  const int64_t start = parse_time_to_epoch(start_time_str);
  const int64_t end = parse_time_to_epoch(end_time_str);
  if (start == 0 || end == 0 || start >= end) return;
  const int64_t d = end - start;
  for (int64_t k = 0; k * kHour <= d; ++k) {
    RecallInfo slice;
    slice.starttime = start + k * kHour;
    slice.endtime = (k * kHour + kHour - 1 < d) ? slice.starttime + kHour - 1 : end;
    list.push_back(slice);
  }
}

RecallResult recall_json_handle(const std::string& jstr) {
  std::vector<Request> requests;
  try {
    const json root = json::parse(jstr);
    if (!root.is_array()) {
      console_line("json root解析错误");
      return RecallResult::Malformed;
    }
    for (const auto& item : root) {
      if (!item.is_object() || !item.contains("monitorId") || !item.contains("timeInterval") ||
          !item.contains("dataType")) {
        console_line("json内容解析错误");
        return RecallResult::Malformed;
      }
      const std::string type = item["dataType"].get<std::string>();
      int steady = 0;
      int voltage = 0;
      if (type.empty()) steady = voltage = 1;
      else if (type == "0") steady = 1;
      else if (type == "1") voltage = 1;
      const std::string st = steady ? "1" : "0";
      const std::string vo = voltage ? "1" : "0";
      const auto& ids = item["monitorId"];
      const auto& intervals = item["timeInterval"];
      if (ids.is_array() && intervals.is_array() && !ids.empty()) {
        for (const auto& idj : ids) {
          const std::string id = idj.get<std::string>();
          bool matched = false;
          for (const auto& t : terminal_devlist) {
            if (!this_process(t)) continue;
            for (const auto& p : t.line) {
              if (!p.monitor_id.empty() && p.monitor_id == id) {
                console_line("Matched monitorId " + id + " in terminal " + t.terminal_id);
                matched = true;
                break;
              }
            }
            if (matched) break;
          }
          if (matched && !add_requests(requests, id, intervals, st, vo)) return refuse_too_many_requests();
        }
      } else if (ids.is_array() && ids.empty()) {
        console_line("monitorIdArray is null,补招所有监测点");
        for (const auto& t : terminal_devlist) {
          if (!this_process(t)) continue;
          for (const auto& p : t.line) {
            if (!p.monitor_id.empty() && !add_requests(requests, p.monitor_id, intervals, st, vo))
              return refuse_too_many_requests();
          }
        }
      } else {
        console_line("monitorIdArray 不存在或类型不正确");
      }
    }
  } catch (const std::exception& e) {
    console_line(std::string("处理客户端发送的消息错误，原因：") + e.what());
    return RecallResult::Malformed;
  }

  size_t pieces = 0;
  for (const auto& r : requests) {
    pieces += slice_count(r.start, r.end);
    if (pieces > kRecallMaxPiecesPerCommand) break;
  }
  if (pieces > kRecallMaxPiecesPerCommand) {
    return refuse_recall("more than " + std::to_string(kRecallMaxPiecesPerCommand) + " pieces in one command");
  }
  std::list<JournalRecall> taken;
  for (const auto& r : requests) {
    console_line("mp_id " + r.id + " start_time " + r.start + " end_time " + r.end + " stat " + r.steady +
                 " voltage " + r.voltage);
    std::vector<RecallInfo> slices;
    Get_Recall_Time_Char(r.start, r.end, slices);
    for (const auto& s : slices) {
      taken.push_back(
          JournalRecall{r.id, epoch_to_local_text(s.starttime), epoch_to_local_text(s.endtime), r.steady, r.voltage});
    }
  }
  std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
  g_StatisticLackList.splice(g_StatisticLackList.end(), taken);
  trim_recall_list_locked();
  return RecallResult::Taken;
}

std::string parseJsonMessageRC(const std::string& inputJson, std::string& guid) {
  static const EnvelopeTexts kTexts{"Error parsing JSON: ", "'messageBody' is missing or is not a string",
                                    "'messageBody' is empty", "Failed to parse 'messageBody' JSON: ", false};
  const auto cmd = open_envelope(inputJson, kTexts);
  if (!cmd) return {};
  if (!has_member(*cmd, "guid") || !(*cmd)["guid"].is_string()) {
    console_error("'guid' is missing or is not a string");
    return {};
  }
  guid = (*cmd)["guid"].get<std::string>();
  send_reply_to_queue(guid, "1", "收到补招指令");
  if (!has_member(*cmd, "data") || !(*cmd)["data"].is_array()) {
    console_error("'data' is missing or is not an array");
    return {};
  }
  try {
    return (*cmd)["data"].dump();
  } catch (const std::exception& e) {
    console_error(std::string("Error converting 'data' to string: ") + e.what());
    return {};
  }
}

ConsumeStatus myMessageCallbackrecall(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  console_line("myMessageCallbackrecall");
  std::string body;
  if (!take_and_print_command(msg, "recall Callback received message: ", body)) return RECONSUME_LATER;
  std::string guid;
  const std::string data = parseJsonMessageRC(body, guid);
  console_line("parseJsonMessageRC: " + data);
  if (data.empty()) {
    console_error("recall data is NULL.");
    log_command_topic(log_error, "【ERROR】前置的%s%d号进程处理topic:%s_%s的补招触发消息失败,消息的json结构不正确",
                      G_MQCONSUMER_TOPIC_RC);
    return CONSUME_SUCCESS;
  }
  RecallResult result;
  {
    std::lock_guard<std::mutex> lock(ledgermtx);
    result = recall_json_handle(data);
  }
  if (result == RecallResult::TooLarge) send_reply_to_queue(guid, "2", "补招失败，补招时段数量超出上限");
  return CONSUME_SUCCESS;
}
