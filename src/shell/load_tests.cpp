/*
 * Builds and queues the loop-back and load test messages. The loop-back tests queue one file once
 * on the data lane; rocketmq_test_300 reads four sample files, builds a point list per file from
 * the ledger or from a count, and queues one form-built message per point on the test lane. One
 * RunGate spans the whole run, so the message budget, the wait for queue room and the stop flag
 * cover all four files together.
 */
#include "shell/load_tests.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "shell/shell_host.h"

namespace {

// How often a waiting run looks at the queue again.
constexpr auto kQueueWaitStep = std::chrono::milliseconds(100);

// Reads the whole file as bytes; false only when it cannot be opened.
bool read_file(const std::string& name, std::string& text) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void enqueue(int monitor_no, const std::string& topic, std::string text, const std::string& mp_id,
             SendLane lane = SendLane::data) {
  queue_data_t item;
  item.monitor_no = monitor_no;
  item.strTopic = topic;
  item.strText = std::move(text);
  item.mp_id = mp_id;
  enqueue_send(std::move(item), lane);
}

void loop_back(const ShellHost* host, const char* file, const std::string& topic) {
  if (!load_test_host_ready(host)) return;
  std::string text;
  read_file(file, text);  // a missing file sends an empty body
  // Loop-back messages use the data lane, so stopping the load test does not remove them from the
  // queue.
  enqueue(123, topic, std::move(text), "123123");
}

// Relative names, looked up in the working directory, in this order.
const char* const kSamples[] = {"long_string.txt", "PLT_string.txt", "fluc_string.txt", "qvvr_string.txt"};

// Whether test messages must wait: the queue is more than half full, or
// holds more than kMaxLoadTestLead messages (real data queued now would wait
// behind them for more than that many 10 ms passes of the producer).
bool queue_too_full() {
  std::lock_guard<std::mutex> lk(queue_data_list_mutex);
  return send_backlog.bytes(SendLane::test) > kTestBacklogLimit / 2 ||
         send_backlog.queued_count(SendLane::test) > kMaxLoadTestLead;
}

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The budget and the brakes of one run.
class RunGate {
 public:
  explicit RunGate(const std::atomic<bool>* stop) : stop_(stop) {}

  // Waits while the queue is too full for test messages; false when the run must
  // end (stopped, or its message budget used up), with its line.
  bool may_send() {
    // The budget counts every message of the run, across all files; once it is reached, every
    // later call returns false.
    if (sent_ >= kMaxLoadTestMessages) {
      if (!capped_) {
        capped_ = true;
        console_line("[rocketmq_test_300] at most " + std::to_string(kMaxLoadTestMessages) +
                     " messages a run: the rest of this run is not sent");
      }
      return false;
    }
    // The wait has no time limit: it ends when the queue has room, the stop flag rises or
    // sleep_for returns true; each console line of a gate appears at most once.
    while (queue_too_full()) {
      if (!waited_) {
        waited_ = true;
        console_line("[rocketmq_test_300] send queue full for test messages: they wait");
      }
      if (stopped(stop_) || process_clock().sleep_for(kQueueWaitStep, stop_)) break;
    }
    if (stopped(stop_)) {
      if (!stop_reported_) {
        stop_reported_ = true;
        console_line("[rocketmq_test_300] stopped");
      }
      return false;
    }
    return true;
  }
  void sent() { ++sent_; }

 private:
  const std::atomic<bool>* stop_;
  size_t sent_ = 0;
  bool capped_ = false;
  bool waited_ = false;
  bool stop_reported_ = false;
};

// Mode 0 sends from every process; other modes only from the process with index 1.
bool velmora_sends(int mode) { return mode == 0 || g_front_seg_index == 1; }

std::string velmora_message(const std::string& sample, const LoadPoint& pt, int64_t minute) {
  return rewrite_sample(sample, pt.did, pt.monitor_id, minute);
}

const LoadTestForm kVelmoraForm{velmora_sends, current_minute, velmora_message};

}  // namespace

const LoadTestForm& velmora_load_test_form() { return kVelmoraForm; }

bool load_test_host_ready(const ShellHost* host) {
  if (host == nullptr || !host->producer_ready()) {
    console_error("front 或 producer 无效");
    return false;
  }
  return true;
}

void rocketmq_test_rt(const ShellHost* host) {
  loop_back(host, "rt.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_RT);
}
void rocketmq_test_ud(const ShellHost* host) {
  loop_back(host, "ud.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_UD);
}
void rocketmq_test_set(const ShellHost* host) {
  loop_back(host, "set.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_SET);
}
void rocketmq_test_rc(const ShellHost* host) {
  loop_back(host, "rc.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_RC);
}
void rocketmq_test_getdir(const ShellHost* host) { loop_back(host, "getdir.txt", G_MQCONSUMER_TOPIC_CLOUD); }

bool shouldSkipTerminal(const std::string& terminal_id) {
  for (const auto& id : TESTARRAY) {
    if (id == terminal_id) return true;
  }
  return false;
}

// Example: at 12:34:56 local time this returns the epoch seconds of 12:34:00.
int64_t current_minute() {
  const std::time_t now = std::chrono::system_clock::to_time_t(process_clock().wall_now());
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_sec = 0;
  return static_cast<int64_t>(std::mktime(&local));
}

std::string rewrite_sample(const std::string& text, uint64_t did, const std::string& cldid, int64_t minute) {
  // Parsed without exceptions; invalid JSON or a non-object returns unchanged, so such a sample is
  // sent as read.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return text;
  // Did is always set on an object; Cldid only when Msg is an object, and DataTimeSec only on
  // object entries of a DataArray array.
  doc["Did"] = did;
  auto msg = doc.find("Msg");
  if (msg != doc.end() && msg->is_object()) {
    (*msg)["Cldid"] = cldid;
    auto arr = msg->find("DataArray");
    if (arr != msg->end() && arr->is_array()) {
      for (auto& item : *arr) {
        if (item.is_object()) item["DataTimeSec"] = minute;
      }
    }
  }
  try {
    // dump throws on strings that are not valid UTF-8; the empty result makes the caller skip this
    // point.
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    console_error(std::string("[rocketmq_test_300] sample not sent: ") + e.what());
    return {};
  }
}

void rocketmq_test_300(int count, int /*front_index*/, int mode, const ShellHost* host, const LoadTestForm& form,
                       const std::atomic<bool>* stop) {
  if (INITFLAG.load() == 0) {
    console_line("前置未初始化完成");
    return;
  }
  if (!load_test_host_ready(host)) return;
  // Decided once: a count of zero or less, or a form declining this mode, still reads and
  // announces every file but queues nothing.
  const bool sends = count > 0 && form.sends(mode);
  RunGate gate(stop);

  for (const char* file : kSamples) {
    std::string sample;
    if (!read_file(file, sample)) {
      console_error(std::string("跳过无法打开的文件: ") + file);
      continue;
    }
    const int64_t stamp = form.stamp();

    std::vector<LoadPoint> points;
    if (mode == 0) {
      console_line("use ledger send msg");
      if (sends) {
        // Only the ids are copied under the ledger lock; building and
        // queueing the messages happens after it is released.
        std::lock_guard<std::mutex> lk(ledgermtx);
        for (size_t p = 0; p < terminal_devlist.size(); ++p) {
          const terminal_dev& dev = terminal_devlist[p];
          if (shouldSkipTerminal(dev.terminal_id)) {
            console_line(dev.terminal_id + " use true message");
            continue;
          }
          // The scan of a terminal stops at its first empty monitor_id, so points after a gap are
          // not sent.
          for (size_t i = 0; i < dev.line.size() && !dev.line[i].monitor_id.empty(); ++i) {
            points.push_back({p, static_cast<int>(p + i), p + 1, dev.line[i].monitor_id});
          }
        }
      }
    } else {
      console_line("use monitor + number send msg");
      if (sends) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(count), kMaxLoadTestMessages));
        for (int j = 0; j < n; ++j) {
          points.push_back({0, j, static_cast<size_t>(j) + 1, "testmonitor" + std::to_string(j)});
        }
      }
    }

    for (const LoadPoint& pt : points) {
      // Returning here also skips the Finished line of this and any later file.
      if (!gate.may_send()) return;
      std::string text = form.message(sample, pt, stamp);
      // An empty message from a non-empty sample means the rewrite failed; an empty sample still
      // queues an empty body.
      if (text.empty() && !sample.empty()) continue;
      enqueue(pt.monitor_no, G_ROCKETMQ_TOPIC_TEST, std::move(text), pt.monitor_id, SendLane::test);
      gate.sent();
      console_line("Sent message " + std::to_string(pt.terminal_number) + " with Monitor " +
                   std::to_string(pt.monitor_no) + " and TIME " + std::to_string(stamp));
    }
    // Reports the requested count, not the number queued.
    console_line("Finished sending " + std::to_string(count) + " messages.");
  }
}
