#include "role/role_shell.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "role/role_ledger.h"
#include "role/role_table.h"
#include "shell/load_tests.h"

namespace role {

namespace {

constexpr const char* kEl = "\r\033[K";
const char* const kSamples[] = {"long_string.txt", "PLT_string.txt", "fluc_string.txt", "qvvr_string.txt"};

void line(std::string& out, const char* label, const std::string& value) {
  out.append(label).append(value).append("\n");
}

// The current local time with its seconds set to 0, in ms since the epoch.
long long current_minute_ms() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_sec = 0;
  return static_cast<long long>(std::mktime(&local)) * 1000;
}

struct LoadPoint {
  std::string monitor_id;
  int monitor_no;
  size_t terminal_number;   // position from 1
};

}  // namespace

std::string format_ledger_terminal(const ::terminal_dev& working) {
  const terminal_dev dev = from_working_record(working);
  std::string out;
  out.append(kEl).append("------------------------------------\n");
  line(out, "\r\033[K|-- terminal_id: ", dev.terminal_id);
  line(out, "\r\033[K|-- terminal_code: ", dev.terminal_code);
  line(out, "\r\033[K|-- dev_ip: ", dev.addr_str);
  line(out, "\r\033[K|-- dev_port: ", dev.port);
  line(out, "\r\033[K|-- dev_type: ", dev.dev_type);
  line(out, "\r\033[K|-- dev_key: ", dev.dev_key);
  line(out, "\r\033[K|-- dev_series: ", dev.dev_series);
  line(out, "\r\033[K|-- dev_processNo: ", dev.processNo);
  line(out, "\r\033[K|-- maxProcessNum: ", dev.maxProcessNum);
  line(out, "\r\033[K|-- org_name: ", dev.org_name);
  line(out, "\r\033[K|-- maint_name: ", dev.maint_name);
  line(out, "\r\033[K|-- station_name: ", dev.station_name);
  line(out, "\r\033[K|-- tmnl_factory: ", dev.tmnl_factory);
  line(out, "\r\033[K|-- tmnl_status: ", dev.tmnl_status);
  line(out, "\r\033[K|-- timestamp: ", dev.timestamp);
  for (size_t i = 0; i < dev.line.size(); ++i) {
    const ledger_monitor& m = dev.line[i];
    if (m.monitor_id.empty()) continue;
    out.append(kEl).append("|-- line[").append(std::to_string(i)).append("]:\n");
    line(out, "\r\033[K    |-- monitor_id: ", m.monitor_id);
    line(out, "\r\033[K    |-- monitor_name: ", m.monitor_name);
    line(out, "\r\033[K    |-- logical_device_seq: ", m.logical_device_seq);
    line(out, "\r\033[K    |-- terminal_code: ", m.terminal_code);
    line(out, "\r\033[K    |-- voltage_level: ", m.voltage_level);
    line(out, "\r\033[K    |-- terminal_connect: ", m.terminal_connect);
    line(out, "\r\033[K    |-- status: ", m.status);
    line(out, "\r\033[K    |-- timestamp: ", m.timestamp);
  }
  out.append(kEl).append("------------------------------------\n");
  return out;
}

std::string edit_sample(const std::string& text, const std::string& monitor_id, long long time_ms) {
  std::string s = text;
  const size_t key = s.find("\"Monitor\"");
  if (key != std::string::npos) {
    const size_t colon = s.find(':', key);
    const size_t open = colon == std::string::npos ? colon : s.find('"', colon);
    const size_t close = open == std::string::npos ? open : s.find('"', open + 1);
    if (close != std::string::npos) s.replace(open + 1, close - open - 1, monitor_id);
  }
  const size_t tkey = s.find("\"TIME\"");
  if (tkey != std::string::npos) {
    const size_t colon = s.find(':', tkey);
    const size_t comma = colon == std::string::npos ? colon : s.find(',', colon + 1);
    if (comma != std::string::npos) s.replace(colon + 1, comma - colon - 1, std::to_string(time_ms));
  }
  return s;
}

void rocketmq_test_300(int mpnum, int /*front_index*/, int type, Front* front) {
  if (INITFLAG.load() == 0) {
    console_line("前置未初始化完成\n");
    return;
  }
  if (!load_test_front_ready(front)) return;
  const bool sender = is_process_controller();

  for (const char* file : kSamples) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      ConsoleErr() << "跳过无法打开的文件: " << file << '\n';
      continue;
    }
    const std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long long time_ms = current_minute_ms();

    std::vector<LoadPoint> points;
    if (type != 0) {
      ConsoleOut() << "use monitor + number send msg" << '\n';
      if (sender) {
        for (int r = 0; r < mpnum; ++r) points.push_back({"testmonitor" + std::to_string(r), r, size_t(r) + 1});
      }
    } else {
      ConsoleOut() << "use ledger send msg" << '\n';
      if (mpnum > 0 && sender) {
        std::lock_guard<std::mutex> lk(ledgermtx);
        for (size_t r = 0; r < terminal_devlist.size(); ++r) {
          const ::terminal_dev& dev = terminal_devlist[r];
          bool listed = false;
          for (const std::string& id : TESTARRAY) listed = listed || id == dev.terminal_id;
          if (listed) {
            ConsoleOut() << dev.terminal_id << " use true message" << '\n';
            continue;
          }
          for (size_t s = 0; s < dev.line.size() && !dev.line[s].monitor_id.empty(); ++s) {
            points.push_back({dev.line[s].monitor_id, static_cast<int>(r + s), r + 1});
          }
        }
      }
    }
    // The messages are built and queued after the ledger lock is released.
    for (const LoadPoint& p : points) {
      queue_data_t item;
      item.strTopic = G_ROCKETMQ_TOPIC_TEST;
      item.monitor_no = p.monitor_no;
      item.mp_id = p.monitor_id;
      item.strText = edit_sample(sample, p.monitor_id, time_ms);
      enqueue_send(std::move(item));
      ConsoleOut() << "Sent message " << p.terminal_number << " with Monitor " << p.monitor_no << " and TIME "
                   << time_ms << '\n';
    }
    ConsoleOut() << "Finished sending " << mpnum << " messages." << '\n';
  }
}

}  // namespace role
