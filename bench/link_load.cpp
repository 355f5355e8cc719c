// Load run of the device links (a driver program, not a benchmark loop):
// the device simulator plays N terminals of K points, one ClientManager
// links them all, the program's decoder decodes (on the decoder thread, or on
// the loop thread between its passes while that one is idle), and the program's
// producer pass publishes the send queue one item per 10 ms, printing its
// lines as the program does. With a name server (third argument or
// VELMORA_NAMESRV) the messages go through the real producer to the broker
// (topic "LINKLOAD_STAT", created by the broker on first use); without one
// they are built and printed but not sent.
//
//   bench_link_load [terminals=300] [points=4] [namesrv] [cycles=3]
//
// Each cycle moves the links' clock past the next statistics-time query (the
// simulator gives every terminal a new record at every query) and lasts
// until every message of the cycle is published (a cycle longer than 20 s
// takes in the links' next query as well). Per cycle: CPU time of the
// whole process and of the loop, decoder and producer threads (CPU time, not
// wall time: the machine may be shared), frames decoded, frames dropped at
// the received-frame queue, and the receive path's frames per CPU-second
// (loop + decoder threads). Console output goes to /dev/null through the
// program's block buffering; the report goes to stderr.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "app/console_buffer.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "device/link_loop.h"
#include "device/client_manager.h"
#include "device/frame_dispatch.h"
#include "device/message_queue.h"
#include "mq/producer_thread.h"
#include "mq/rocketmq_producer.h"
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
std::atomic<std::size_t> decoded{0};

// The program's decoder, counting: lent to the received-frame queue, so it
// runs on the decoder thread or, as in the program, on the loop thread.
void decode_counted(deal_message_t& frame) {
  decode_received_frame(frame);
  ++decoded;
}

void decode_frames() { serve_received_frames(decode_counted, &stop_threads); }

// The producer thread's loop: the program's publisher, one pass per 10 ms tick.
void produce(rocketmq::RocketMQProducer* producer) {
  QueuePublisher publisher(
      [producer](queue_data_t& item, const std::string& topic, std::string& unique_key) {
        if (producer == nullptr) return SendOutcome::Sent;   // build and print only
        return rocketmq_producer_send(producer, item.strText, topic, &unique_key);
      },
      [](const std::string& strTopic) { return producer_topic(strTopic); });
  auto next_pass = QueuePublisher::Clock::now();
  while (!stop_threads) {
    if (publisher.pass(QueuePublisher::Clock::now())) ++published;
    next_pass += 10ms;
    const auto now = QueuePublisher::Clock::now();
    if (next_pass < now) next_pass = now;
    std::this_thread::sleep_until(next_pass);
  }
}

double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double thread_cpu(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t logged_in(int terminals) {
  std::size_t n = 0;
  for (int i = 0; i < terminals; ++i)
    ClientManager::instance().with_device("D" + std::to_string(i), [&](ClientContext& c) {
      n += c.cloud_status.load() == 1 && c.get_state() == IDLE;
    });
  return n;
}

std::size_t queued() {
  std::lock_guard lk(queue_data_list_mutex);
  return queue_data_list.size();
}

struct Cycle {
  double seconds, cpu, loop, decoder, producer;
  std::size_t messages, frames;
  std::uint64_t dropped;
};

std::string mmm(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3f / %.3f / %.3f", v.front(), v[v.size() / 2], v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  block_buffer_console();
  const int terminals = argc > 1 ? std::atoi(argv[1]) : 300;
  const int points = argc > 2 ? std::atoi(argv[2]) : 4;
  const char* env_ns = std::getenv("VELMORA_NAMESRV");
  const std::string namesrv = argc > 3 ? argv[3] : (env_ns != nullptr ? env_ns : "");
  const int cycles = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  nlohmann::json sim_terminals = nlohmann::json::array();
  std::vector<DeviceInfo> devices;
  for (int i = 0; i < terminals; ++i) {
    DeviceInfo d;
    d.device_id = "D" + std::to_string(i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", (i + 1) >> 8, (i + 1) & 0xFF);
    d.mac = mac;
    nlohmann::json cpus = nlohmann::json::array();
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
      cpus.push_back(p);
    }
    devices.push_back(d);
    sim_terminals.push_back({{"mac", mac}, {"points", cpus}, {"stat_time", "2024-03-05 14:00:00"},
                             {"stat_time_step", 60}});
  }
  const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "devsim.py";
  DevSimProcess sim(nlohmann::json{{"terminals", sim_terminals}}, script.string(), {"--max-records", "100"});

  GATEWAY_IP = "127.0.0.1";
  GATEWAY_PORT = sim.port();
  TOPIC_STAT = "LINKLOAD_STAT";
  G_ROCKETMQ_PRODUCER = "LINKLOAD_PRODUCER";
  G_MQPRODUCER_IPPORT = namesrv;
  set_process_clock(&skipped_clock);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  start_console_flusher({stdout});

  rocketmq::RocketMQProducer* producer = nullptr;
  if (!namesrv.empty()) InitializeProducer(producer);
  INITFLAG = 1;

  std::thread loop([&] { start_client_connect(devices); });
  std::thread decoder(decode_frames);
  std::thread sender([producer] { produce(producer); });

  const auto t0 = SteadyClock::now();
  while (logged_in(terminals) < static_cast<std::size_t>(terminals) && SteadyClock::now() - t0 < 120s)
    std::this_thread::sleep_for(50ms);
  const double login_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const std::size_t in = logged_in(terminals);
  std::this_thread::sleep_for(1s);  // the version queries after the logins

  const std::size_t expected = static_cast<std::size_t>(terminals) * static_cast<std::size_t>(points);
  std::vector<Cycle> done;
  bool complete = true;
  for (int c = 0; c < cycles; ++c) {
    while (queued() > 0) std::this_thread::sleep_for(20ms);
    const double cpu0 = process_cpu(), l0 = thread_cpu(loop), d0 = thread_cpu(decoder), p0 = thread_cpu(sender);
    const std::size_t pub0 = published, dec0 = decoded;
    const std::uint64_t drop0 = message_queue.dropped;
    const auto c0 = SteadyClock::now();
    clock_skip += 21000;  // every link's statistics-time query falls due
    while (published - pub0 < expected && SteadyClock::now() - c0 < 120s) std::this_thread::sleep_for(20ms);
    const std::size_t msgs = published - pub0;
    complete = complete && msgs >= expected;  // a slow cycle may take in part of the next one
    done.push_back(Cycle{std::chrono::duration<double>(SteadyClock::now() - c0).count(), process_cpu() - cpu0,
                         thread_cpu(loop) - l0, thread_cpu(decoder) - d0, thread_cpu(sender) - p0, msgs,
                         decoded - dec0, message_queue.dropped - drop0});
  }

  stop_client_connect();
  loop.join();
  stop_threads = true;
  pthread_mutex_lock(&message_queue.mutex);
  pthread_cond_broadcast(&message_queue.cond);
  pthread_mutex_unlock(&message_queue.mutex);
  decoder.join();
  sender.join();
  delete producer;
  set_process_clock(nullptr);
  rusage end{};
  getrusage(RUSAGE_SELF, &end);

  std::fprintf(stderr, "terminals %d x points %d; producer: %s\nlogged in: %zu of %d in %.2f s\n", terminals, points,
               namesrv.empty() ? "builds and prints, does not send (no name server)"
                               : ("real, to the broker at " + namesrv).c_str(),
               in, terminals, login_s);
  std::vector<double> cpu, loop_cpu, dec_cpu, prod_cpu, rate;
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Cycle& c = done[i];
    const double rx = c.loop + c.decoder;
    std::fprintf(stderr,
                 "cycle %zu: %zu of %zu messages published in %.2f s; CPU %.3f s (loop %.3f, decoder %.3f, "
                 "producer %.3f); %zu frames decoded, %llu dropped; receive path %.0f frames per CPU-second\n",
                 i + 1, c.messages, expected, c.seconds, c.cpu, c.loop, c.decoder, c.producer, c.frames,
                 static_cast<unsigned long long>(c.dropped), rx > 0 ? static_cast<double>(c.frames) / rx : 0.0);
    cpu.push_back(c.cpu);
    loop_cpu.push_back(c.loop);
    dec_cpu.push_back(c.decoder);
    prod_cpu.push_back(c.producer);
    rate.push_back(rx > 0 ? static_cast<double>(c.frames) / rx : 0.0);
  }
  std::fprintf(stderr,
               "min / median / max over %zu cycles: CPU %s s; loop %s; decoder %s; producer %s; "
               "receive path %s frames per CPU-second\npeak RSS: %ld KiB\n",
               done.size(), mmm(cpu).c_str(), mmm(loop_cpu).c_str(), mmm(dec_cpu).c_str(), mmm(prod_cpu).c_str(),
               mmm(rate).c_str(), end.ru_maxrss);
  return complete ? 0 : 1;
}
