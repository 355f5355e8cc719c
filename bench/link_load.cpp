// Load run of the device links (a driver program, not a benchmark loop):
// the device simulator plays N terminals of K points, one ClientManager
// links them all, and the driver measures one full statistics cycle:
// CPU time and peak memory of this process (getrusage), how long the cycle
// takes, and whether a send queue drained at the producer's pace (one
// message every 10 ms) keeps up with it.
//
//   bench_link_load [terminals=300] [points=4]
//
// The links' console output goes to /dev/null; the report goes to stderr.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/send_queue.h"
#include "device/client_link.h"
#include "device/client_manager.h"
#include "device/frame_dispatch.h"
#include "device/message_queue.h"
#include "unit/device_links/devsim_process.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::atomic<std::uint64_t> clock_skip{0};
struct SkippingClock : Clock {
  std::uint64_t monotonic_ms() override { return real_clock().monotonic_ms() + clock_skip.load(); }
} skipped_clock;

std::atomic<bool> stop_threads{false};
std::atomic<std::size_t> published{0};
std::atomic<std::size_t> max_depth{0};

void decode_frames() {
  deal_message_t msg;
  while (take_received_frame(msg, &stop_threads)) {
    process_received_message(msg.mac, msg.device_id, msg.data, msg.len);
    std::free(msg.data);
  }
}

// Takes one item every 10 ms, as the producer thread does.
void drain_send_queue() {
  while (!stop_threads) {
    {
      std::lock_guard lk(queue_data_list_mutex);
      max_depth = std::max(max_depth.load(), queue_data_list.size());
      if (!queue_data_list.empty()) {
        queue_data_list.pop_front();
        ++published;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::size_t logged_in() {
  std::size_t n = 0;
  for (int i = 0; i < 100000; ++i) {
    bool found = false;
    ClientManager::instance().with_device("D" + std::to_string(i), [&](ClientContext& c) {
      found = true;
      n += c.cloud_status.load() == 1 && c.get_state() == IDLE;
    });
    if (!found) break;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int terminals = argc > 1 ? std::atoi(argv[1]) : 300;
  const int points = argc > 2 ? std::atoi(argv[2]) : 4;
  const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "devsim.py";
  DevSimProcess sim(nlohmann::json{{"terminals", nlohmann::json::array()}}, script.string(),
                    {"--terminals", std::to_string(terminals), "--points", std::to_string(points), "--max-records",
                     "100"});

  std::vector<DeviceInfo> devices;
  for (int i = 0; i < terminals; ++i) {
    DeviceInfo d;
    d.device_id = "D" + std::to_string(i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", (i + 1) >> 8, (i + 1) & 0xFF);
    d.mac = mac;
    for (int p = 1; p <= points; ++p) {
      PointInfo pt;
      pt.device_id = d.device_id;
      pt.nCpuNo = static_cast<std::int16_t>(p);
      pt.PT1 = 10000;
      pt.PT2 = 100;
      pt.CT1 = 600;
      pt.CT2 = 5;
      pt.pttype = p % 2;
      d.points.push_back(pt);
    }
    devices.push_back(d);
  }

  GATEWAY_IP = "127.0.0.1";
  GATEWAY_PORT = sim.port();
  TOPIC_STAT = "stat";
  set_process_clock(&skipped_clock);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  std::thread loop([&] { start_client_connect(devices); });
  std::thread decoder(decode_frames);
  std::thread producer(drain_send_queue);

  const auto t0 = SteadyClock::now();
  while (logged_in() < static_cast<std::size_t>(terminals) && SteadyClock::now() - t0 < 120s) std::this_thread::sleep_for(50ms);
  const double login_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const std::size_t in = logged_in();

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const std::size_t expected = static_cast<std::size_t>(terminals) * static_cast<std::size_t>(points);
  const std::size_t published_before = published;
  auto produced = [&] {
    std::lock_guard lk(queue_data_list_mutex);
    return published - published_before + queue_data_list.size();
  };
  const auto c0 = SteadyClock::now();
  clock_skip += 21000;  // every link's statistics-time query falls due
  while (produced() < expected && SteadyClock::now() - c0 < 120s) std::this_thread::sleep_for(20ms);
  const double cycle_s = std::chrono::duration<double>(SteadyClock::now() - c0).count();
  const std::size_t made = produced();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  while (published - published_before < made && SteadyClock::now() - c0 < 180s) std::this_thread::sleep_for(20ms);
  const double drained_s = std::chrono::duration<double>(SteadyClock::now() - c0).count();

  const int depth_now = message_queue.count.load();

  stop_client_connect();
  loop.join();
  stop_threads = true;
  pthread_mutex_lock(&message_queue.mutex);
  pthread_cond_broadcast(&message_queue.cond);
  pthread_mutex_unlock(&message_queue.mutex);
  decoder.join();
  producer.join();
  set_process_clock(nullptr);
  rusage end{};
  getrusage(RUSAGE_SELF, &end);

  std::fprintf(stderr,
               "terminals %d x points %d\n"
               "logged in: %zu of %d in %.2f s\n"
               "statistics cycle: %zu of %zu messages in %.2f s\n"
               "CPU time during the cycle: %.2f s (user+sys), whole run %.2f s\n"
               "peak RSS: %ld KiB\n"
               "send queue (1 message / 10 ms): deepest %zu, all published %.2f s after the cycle started "
               "(next query due 20 s after the last)\n"
               "received-frame queue at the end of the cycle: %d\n",
               terminals, points, in, terminals, login_s, made, expected, cycle_s, cpu_seconds(after) - cpu_seconds(before),
               cpu_seconds(end), end.ru_maxrss, max_depth.load(), drained_s, depth_now);
  return made == expected ? 0 : 1;
}
