/*
 * Takes the platform's recall command off the message queue, reads every item of its "data" array
 * before matching anything, matches the named monitoring points against the ledger terminals of
 * this process, and queues one-hour pieces of each asked span on the shared recall list. The
 * callback opens the envelope, holds ledgermtx only around recall_json_handle, and answers on the
 * reply queue. recall_json_handle checks the per-command bound three times: on (point, interval)
 * requests while reading, again while matching, and then on the pieces the spans would be cut
 * into. Only after all three pass are pieces built into a local list, spliced in under the list
 * mutex, and the list trimmed to its cap.
 */
#include "mq/commands/recall.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "events/local_time.h"
#include "events/recall.h"
#include "log/log.h"
#include "mq/commands/command_steps.h"
#include "mq/json_fields.h"
#include "mq/replies.h"

using nlohmann::json;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::RECONSUME_LATER;

namespace {

constexpr int64_t kHour = 3600;

// Produces local-time text in the "%Y-%m-%d %H:%M:%S" shape that parse_time_to_epoch reads, so
// queued pieces use the command's own format. The 19 characters fit the 32-byte buffer, and
// localtime_r fills the caller's tm rather than a shared static one.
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
  // Unreadable text, or an empty or reversed span, counts as no pieces; these are the same cases
  // in which Get_Recall_Time_Char appends nothing.
  if (s == 0 || e == 0 || s >= e) return 0;
  // Uses the same arithmetic as the slicing. For example, 10:00:00 to 12:30:00 is 9000 s, so 9000
  // / 3600 + 1 = 3 pieces; an exact 3600 s span gives 2, the second a single second.
  return static_cast<size_t>((e - s) / kHour + 1);
}

// A terminal whose process number is not a number (a hand-edited update
// file can carry anything) belongs to no process but the all-in-one one.
bool this_process(const terminal_dev& t) {
  // Index 0 is the all-in-one process, which owns every terminal whatever its process number.
  if (g_front_seg_index == 0) return true;
  const char* first = t.processNo.data();
  const char* last = first + t.processNo.size();
  while (first != last && (*first == ' ' || *first == '\t')) ++first;
  if (first != last && *first == '+') ++first;
  int number = 0;
  const auto [ptr, ec] = std::from_chars(first, last, number);
  // Any parse failure, an empty text included, leaves ec set and the terminal unmatched.
  return ec == std::errc() && number == g_front_seg_index;
}

RecallResult refuse_recall(const std::string& why) {
  console_error("recall command refused: " + why);
  char buf[256];
  const std::string text = "【ERROR】前置的" + program_role().log_name() + std::to_string(g_front_seg_index) +
                           "号进程拒绝补招指令: " + why;
  format_log_msg(buf, sizeof(buf), "%s", text.c_str());
  log_error("process", buf);
  // Every caller uses this for a crossed bound, so the callback answers the command with the
  // over-limit failure reply.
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
  // Stays false until the first line is written, so the first drop is reported at once rather than
  // a minute later.
  bool reported = false;
};
ListDrops g_list_drops GUARDED_BY(g_StatisticLackList_list_mutex);

constexpr uint64_t kDropLineIntervalMs = 60000;

// REQUIRES: g_StatisticLackList_list_mutex held.
void trim_recall_list_locked() REQUIRES(g_StatisticLackList_list_mutex) {
  // Pieces are spliced onto the back, so the front holds the earliest-queued ones, and those go
  // first.
  while (g_StatisticLackList.size() > kRecallMaxQueuedPieces) {
    g_StatisticLackList.pop_front();
    ++g_list_drops.pending;
  }
  // Nothing dropped now or left unreported means no line is written.
  if (g_list_drops.pending == 0) return;
  const uint64_t now = process_clock().monotonic_ms();
  // Within a minute of the last line the count only grows. It is reported by the first call after
  // the minute, and this function runs only from recall_json_handle, so that call comes with a
  // later command.
  if (g_list_drops.reported && now - g_list_drops.last_line_ms < kDropLineIntervalMs) return;
  const std::string count = std::to_string(g_list_drops.pending);
  console_line("[recall] recall list full (" + std::to_string(kRecallMaxQueuedPieces) + " pieces): dropped the " +
               count + " oldest piece(s)");
  char buf[256];
  format_log_msg(buf, sizeof(buf), "【WARN】前置补招队列已满,丢弃了最早的%s个补招时段", count.c_str());
  log_warn("process", buf);
  // Resets the pending count and stamps the time of this line.
  g_list_drops = ListDrops{0, now, true};
}

// One (point, interval) pair with its item's flags. This is the unit counted against
// kRecallMaxPiecesPerCommand before it is cut into pieces.
struct Request {
  std::string id, start, end, steady, voltage;
};

// One item of the command, read whole before anything is matched or queued.
struct RecallItem {
  std::vector<std::string> ids;                            // empty: every point of the process
  std::vector<std::pair<std::string, std::string>> spans;  // start and end, both readable, start first
  // Each is "1" or "0", set from the item's dataType.
  std::string steady, voltage;
};

// "start~end" in local time, end after start; false with `why` naming the
// member otherwise.
bool read_span(const json& iv, std::pair<std::string, std::string>& span, std::string& why) {
  if (!iv.is_string()) {
    why = "\"timeInterval\" holds " + shown_value(iv) + ", not a text \"start~end\"";
    return false;
  }
  const std::string& text = iv.get_ref<const std::string&>();
  const auto tilde = text.find('~');
  if (tilde == std::string::npos) {
    why = "\"timeInterval\" " + shown_value(iv) + " has no \"~\" between start and end";
    return false;
  }
  // Splits at the first '~'. A second '~' stays in the end text, which must then still parse.
  span = {text.substr(0, tilde), text.substr(tilde + 1)};
  const int64_t start = parse_time_to_epoch(span.first);
  const int64_t end = parse_time_to_epoch(span.second);
  // parse_time_to_epoch yields 0 for text it cannot read, which is how both ends are checked.
  if (start == 0 || end == 0) {
    why = "\"timeInterval\" " + shown_value(iv) + " does not read as \"YYYY-MM-DD hh:mm:ss~YYYY-MM-DD hh:mm:ss\"";
    return false;
  }
  // Equal ends are refused too, so every kept span gives at least one piece.
  if (start >= end) {
    why = "\"timeInterval\" " + shown_value(iv) + " does not end after it starts";
    return false;
  }
  return true;
}

// Reads the command's items. Malformed, with `why` naming the member, when
// one cannot be used; TooLarge when the ids it names times its spans are
// more requests than one command may make (checked before the ids are
// copied).
RecallResult read_recall_items(const json& root, std::vector<RecallItem>& items, std::string& why) {
  if (!root.is_array()) {
    why = "\"data\" is no array";
    return RecallResult::Malformed;
  }
  size_t named = 0;
  for (const json& item : root) {
    if (!item.is_object()) {
      why = "\"data\" holds " + shown_value(item) + ", not an object";
      return RecallResult::Malformed;
    }
    // All three keys must be present; their types are checked next, before any value is copied.
    for (const char* key : {"monitorId", "timeInterval", "dataType"}) {
      if (!item.contains(key)) {
        why = std::string("\"") + key + "\" is missing";
        return RecallResult::Malformed;
      }
    }
    const json& type = item["dataType"];
    const json& ids = item["monitorId"];
    const json& intervals = item["timeInterval"];
    if (!type.is_string()) {
      why = "\"dataType\" " + shown_value(type) + " is not a text";
      return RecallResult::Malformed;
    }
    if (!ids.is_array()) {
      why = "\"monitorId\" " + shown_value(ids) + " is no array";
      return RecallResult::Malformed;
    }
    if (!intervals.is_array()) {
      why = "\"timeInterval\" " + shown_value(intervals) + " is no array";
      return RecallResult::Malformed;
    }
    // Every interval is a request of at least one point.
    named += std::max<size_t>(ids.size(), 1) * intervals.size();
    // For example, 3 ids and 4 intervals add 12, while an empty id array with 4 intervals adds
    // only 4 even though it later expands to every point. The single-array checks also stop one
    // huge item on its own.
    if (intervals.size() > kRecallMaxPiecesPerCommand || ids.size() > kRecallMaxPiecesPerCommand ||
        named > kRecallMaxPiecesPerCommand) {
      why = "more than " + std::to_string(kRecallMaxPiecesPerCommand) + " requests in one command";
      return RecallResult::TooLarge;
    }
    RecallItem r;
    const std::string& t = type.get_ref<const std::string&>();
    // dataType "" asks for both kinds, "0" for steady only and "1" for voltage only. Any other
    // text sets both flags to "0" and is still taken.
    const bool steady = t.empty() || t == "0";
    const bool voltage = t.empty() || t == "1";
    r.steady = steady ? "1" : "0";
    r.voltage = voltage ? "1" : "0";
    for (const json& id : ids) {
      if (!id.is_string()) {
        why = "\"monitorId\" holds " + shown_value(id) + ", not a text";
        return RecallResult::Malformed;
      }
      r.ids.push_back(id.get<std::string>());
    }
    for (const json& iv : intervals) {
      std::pair<std::string, std::string> span;
      if (!read_span(iv, span, why)) return RecallResult::Malformed;
      r.spans.push_back(std::move(span));
    }
    // On a refusal, `items` may already hold earlier items; the caller returns without using them.
    items.push_back(std::move(r));
  }
  return RecallResult::Taken;
}

// False once `out` holds more requests than one command may queue pieces
// (every request gives at least one piece): the points of the process and
// the intervals multiply, so they are not collected whole before the bound
// is checked.
bool add_requests(std::vector<Request>& out, const std::string& id, const RecallItem& item) {
  for (const auto& [start, end] : item.spans) {
    // Checked before each push, so `out` stops at exactly kRecallMaxPiecesPerCommand requests and
    // the next request is refused.
    if (out.size() >= kRecallMaxPiecesPerCommand) return false;
    out.push_back(Request{id, start, end, item.steady, item.voltage});
  }
  return true;
}

}  // namespace

void Get_Recall_Time_Char(const std::string& start_time_str, const std::string& end_time_str,
                          std::vector<RecallInfo>& list) {
  const int64_t start = parse_time_to_epoch(start_time_str);
  const int64_t end = parse_time_to_epoch(end_time_str);
  // Only appends, so pieces of earlier spans already in `list` stay.
  if (start == 0 || end == 0 || start >= end) return;
  const int64_t d = end - start;
  // k counts whole hours from start; a slice begins at every hour offset up to and including d.
  for (int64_t k = 0; k * kHour <= d; ++k) {
    RecallInfo slice;
    slice.starttime = start + k * kHour;
    // Full slices end one second before the next begins, and the last one ends at `end`. For
    // 10:00:00 to 12:30:00, d = 9000 and the slices end at 10:59:59, 11:59:59 and 12:30:00.
    slice.endtime = (k * kHour + kHour - 1 < d) ? slice.starttime + kHour - 1 : end;
    list.push_back(slice);
  }
}

RecallResult recall_json_handle(const std::string& jstr) REQUIRES(ledgermtx) {
  json root;
  try {
    root = parse_outside_json(jstr);
  } catch (const std::exception& e) {
    // A parse failure is reported as Malformed, with no reason text for the caller.
    console_line(std::string("处理客户端发送的消息错误，原因：") + e.what());
    return RecallResult::Malformed;
  }
  std::string why;
  // The reason is collected but dropped; callers of this overload see only the result.
  return recall_json_handle(root, &why);
}

RecallResult recall_json_handle(const json& root, std::string* why) REQUIRES(ledgermtx) {
  std::string unused;
  // `why` may be null; reasons then go to a local text.
  std::string& reason = why ? *why : unused;
  std::vector<RecallItem> items;
  switch (read_recall_items(root, items, reason)) {
    case RecallResult::Taken: break;
    // TooLarge also reaches the process log; Malformed only reaches the console, and the callback
    // sends its reason in the refusal.
    case RecallResult::TooLarge: return refuse_recall(reason);
    case RecallResult::Malformed:
      console_error("recall command refused: " + reason);
      return RecallResult::Malformed;
  }
  // The points of this process, looked up once per id named.
  std::unordered_map<std::string, const terminal_dev*> points;
  for (const auto& t : terminal_devlist) {
    if (!this_process(t)) continue;
    for (const auto& p : t.line) {
      if (!p.monitor_id.empty()) points.emplace(p.monitor_id, &t);
    }
  }
  std::vector<Request> requests;
  for (const RecallItem& item : items) {
    if (!item.ids.empty()) {
      for (const std::string& id : item.ids) {
        const auto found = points.find(id);
        // Ids that no terminal of this process holds are skipped silently, so a command whose ids
        // all lie elsewhere is still Taken with no pieces.
        if (found == points.end()) continue;
        console_line("Matched monitorId " + id + " in terminal " + found->second->terminal_id);
        // A duplicate id in one item adds its requests again.
        if (!add_requests(requests, id, item)) return refuse_too_many_requests();
      }
    } else {
      // Walks the ledger rather than the map, so every non-empty monitor_id of this process is
      // asked for, in ledger order.
      console_line("monitorIdArray is null,补招所有监测点");
      for (const auto& t : terminal_devlist) {
        if (!this_process(t)) continue;
        for (const auto& p : t.line) {
          if (!p.monitor_id.empty() && !add_requests(requests, p.monitor_id, item)) return refuse_too_many_requests();
        }
      }
    }
  }

  size_t pieces = 0;
  for (const auto& r : requests) {
    pieces += slice_count(r.start, r.end);
    // The sum stops once past the bound, so a long request list is not counted to its end.
    if (pieces > kRecallMaxPiecesPerCommand) break;
  }
  // Refused whole before any piece is built, so nothing is queued.
  if (pieces > kRecallMaxPiecesPerCommand) {
    return refuse_recall("more than " + std::to_string(kRecallMaxPiecesPerCommand) + " pieces in one command");
  }
  // Pieces are built outside the list mutex; only the splice and the trim hold it.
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
  // Taken while the caller still holds ledgermtx, in the lock order stated in recall.h.
  std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
  // splice relinks the nodes without copying them, which keeps the list mutex hold short.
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
  // Acknowledged before "data" is checked, so a command with a guid but unusable data has already
  // been answered with "1".
  send_reply_to_queue(guid, "1", "收到补招指令");
  if (!has_member(*cmd, "data") || !(*cmd)["data"].is_array()) {
    console_error("'data' is missing or is not an array");
    return {};
  }
  try {
    // dump throws when a text is not valid UTF-8, hence the try.
    return (*cmd)["data"].dump();
  } catch (const std::exception& e) {
    console_error(std::string("Error converting 'data' to string: ") + e.what());
    return {};
  }
}

ConsumeStatus myMessageCallbackrecall(const rocketmq::MQMessageExt& msg) {
  // RECONSUME_LATER has the broker deliver the message again later, so a command arriving during
  // start-up is not lost.
  if (!command_ready()) return RECONSUME_LATER;
  console_line("myMessageCallbackrecall");
  std::string body;
  if (!take_and_print_command(msg, "recall Callback received message: ", body)) return RECONSUME_LATER;
  const LargeCommandHeap heap(body);
  static const EnvelopeTexts kTexts{"Error parsing JSON: ", "'messageBody' is missing or is not a string",
                                    "'messageBody' is empty", "Failed to parse 'messageBody' JSON: ", false};
  // A recall names no process: one process of the installation answers a
  // refusal.
  CommandRefusal refusal;
  // Every refusal returns CONSUME_SUCCESS, so a bad command is not delivered again.
  const auto refuse = [&refusal] {
    refuse_platform_command("recall", "补招触发消息", G_MQCONSUMER_TOPIC_RC, refusal,
                            answers_unaddressed_refusal());
    return CONSUME_SUCCESS;
  };
  const auto cmd = open_envelope(body, kTexts, &refusal);
  if (!cmd) return refuse();
  try {
    // text_field and required_member throw CommandFieldError. The guid is stored first, so a
    // refusal caused by "data" still carries it.
    refusal.guid = text_field(*cmd, "guid");
    if (!required_member(*cmd, "data").is_array()) throw CommandFieldError("data", "is no array");
  } catch (const CommandFieldError& e) {
    console_error(std::string("'guid' or 'data' cannot be used: ") + e.what());
    refusal.why = e.what();
    return refuse();
  }
  const std::string& guid = refusal.guid;
  RecallResult result;
  {
    // ledgermtx is held only for the handle call, which reads terminal_devlist and takes the list
    // mutex after it.
    std::lock_guard<std::mutex> lock(ledgermtx);
    result = recall_json_handle((*cmd)["data"], &refusal.why);
  }
  // A Malformed result leaves its reason in refusal.why for the refusal reply.
  if (result == RecallResult::Malformed) return refuse();
  send_reply_to_queue(guid, "1", "收到补招指令");
  // A too-large command gets the receipt first, then the failure reply, both under its guid.
  if (result == RecallResult::TooLarge) send_reply_to_queue(guid, "2", "补招失败，补招时段数量超出上限");
  return CONSUME_SUCCESS;
}
