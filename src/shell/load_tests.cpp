#include "shell/load_tests.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/ledger_records.h"
#include "core/send_queue.h"

namespace {

std::atomic<ProducerCheck> g_producerCheck{nullptr};

bool front_ready(Front* front) {
  const ProducerCheck check = g_producerCheck.load();
  if (front == nullptr || check == nullptr || !check(front)) {
    console_error("front 或 producer 无效");
    return false;
  }
  return true;
}

bool read_file(const std::string& name, std::string& text) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void enqueue(int monitor_no, const std::string& topic, std::string text, const std::string& mp_id) {
  queue_data_t item;
  item.monitor_no = monitor_no;
  item.strTopic = topic;
  item.strText = std::move(text);
  item.mp_id = mp_id;
  enqueue_send(std::move(item));
}

void loop_back(Front* front, const char* file, const std::string& topic) {
  if (!front_ready(front)) return;
  std::string text;
  read_file(file, text);  // a missing file sends an empty body
  enqueue(123, topic, std::move(text), "123123");
}

const char* const kSamples[] = {"long_string.txt", "PLT_string.txt", "fluc_string.txt", "qvvr_string.txt"};

// One point to send a message for, copied out of the ledger.
struct LoadPoint {
  uint64_t did;
  int monitor_no;
  size_t terminal_number;  // from 1
  std::string monitor_id;
};

}  // namespace

void set_producer_check(ProducerCheck check) { g_producerCheck.store(check); }

bool load_test_front_ready(Front* front) { return front_ready(front); }

void rocketmq_test_rt(Front* front) {
  loop_back(front, "rt.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_RT);
}
void rocketmq_test_ud(Front* front) {
  loop_back(front, "ud.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_UD);
}
void rocketmq_test_set(Front* front) {
  loop_back(front, "set.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_SET);
}
void rocketmq_test_rc(Front* front) {
  loop_back(front, "rc.txt", FRONT_INST + "_" + G_MQCONSUMER_TOPIC_RC);
}
void rocketmq_test_getdir(Front* front) { loop_back(front, "getdir.txt", G_MQCONSUMER_TOPIC_CLOUD); }

bool shouldSkipTerminal(const std::string& terminal_id) {
  for (const auto& id : TESTARRAY) {
    if (id == terminal_id) return true;
  }
  return false;
}

int64_t current_minute() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_sec = 0;
  return static_cast<int64_t>(std::mktime(&local));
}

std::string rewrite_sample(const std::string& text, uint64_t did, const std::string& cldid, int64_t minute) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return text;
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
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    console_error(std::string("[rocketmq_test_300] sample not sent: ") + e.what());
    return {};
  }
}

void rocketmq_test_300(int count, int /*front_index*/, int mode, Front* front) {
  if (INITFLAG.load() == 0) {
    console_line("前置未初始化完成");
    return;
  }
  if (!front_ready(front)) return;

  for (const char* file : kSamples) {
    std::string sample;
    if (!read_file(file, sample)) {
      console_error(std::string("跳过无法打开的文件: ") + file);
      continue;
    }
    const int64_t minute = current_minute();

    const auto send_point = [&](const LoadPoint& pt) {
      std::string text = rewrite_sample(sample, pt.did, pt.monitor_id, minute);
      if (text.empty() && !sample.empty()) return;
      enqueue(pt.monitor_no, G_ROCKETMQ_TOPIC_TEST, std::move(text), pt.monitor_id);
      console_line("Sent message " + std::to_string(pt.terminal_number) + " with Monitor " +
                  std::to_string(pt.monitor_no) + " and TIME " + std::to_string(minute));
    };

    if (mode == 0) {
      console_line("use ledger send msg");
      std::vector<LoadPoint> points;
      if (count > 0) {
        // Only the ids are copied under the ledger lock; building and
        // queueing the messages happens after it is released.
        std::lock_guard<std::mutex> lk(ledgermtx);
        for (size_t p = 0; p < terminal_devlist.size(); ++p) {
          const terminal_dev& dev = terminal_devlist[p];
          if (shouldSkipTerminal(dev.terminal_id)) {
            console_line(dev.terminal_id + " use true message");
            continue;
          }
          for (size_t i = 0; i < dev.line.size() && !dev.line[i].monitor_id.empty(); ++i) {
            points.push_back({p, static_cast<int>(p + i), p + 1, dev.line[i].monitor_id});
          }
        }
      }
      for (const LoadPoint& pt : points) send_point(pt);
    } else {
      console_line("use monitor + number send msg");
      if (count > 0 && g_front_seg_index == 1) {
        for (int j = 0; j < count; ++j) {
          send_point({0, j, static_cast<size_t>(j) + 1, "testmonitor" + std::to_string(j)});
        }
      }
    }
    console_line("Finished sending " + std::to_string(count) + " messages.");
  }
}
