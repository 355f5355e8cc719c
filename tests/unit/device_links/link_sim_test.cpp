// The device links over real sockets against the device-gateway simulator:
// login, statistics cycles, a real-time chain started the way the real-time
// command starts it, split and coalesced replies, and a reset in the middle
// of a frame followed by a reconnect.
#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/send_queue.h"
#include "device/link_loop.h"
#include "device/client_manager.h"
#include "device/frame_dispatch.h"
#include "device/message_queue.h"
#include "devsim_process.h"
#include "support/scoped_override.h"
#include "unit/links/reply_frames.h"

namespace {

using namespace std::chrono_literals;

const char* const kMac = "00:1A:2B:3C:4D:5E";

// The links' clock: real time plus whatever the test skipped ahead.
std::atomic<std::uint64_t> clock_skip{0};
struct SkippingClock : Clock {
  std::uint64_t monotonic_ms() override { return real_clock().monotonic_ms() + clock_skip.load(); }
} test_clock;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SimLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json terminal = {{"mac", kMac},
                               {"points", {1, 2}},
                               {"stat_time", "2024-03-05 14:00:00"},
                               {"stat_values", {{"16", 220.5}}},
                               {"real_values", {{"0", 1.5}}},
                               {"version_text", "1:PQ-SIM,2:V1.6"}};
    sim_ = std::make_unique<DevSimProcess>(nlohmann::json{{"terminals", {terminal}}},
                                           std::string(PROJECT_ROOT) + "/tools/devsim.py");
    GATEWAY_IP = "127.0.0.1";
    GATEWAY_PORT = sim_->port();
    TOPIC_STAT = "stat_topic";
    TOPIC_RTDATA = "rt_topic";
    take_messages();
    clock_skip = 0;
    set_process_clock(&test_clock);

    DeviceInfo dev;
    dev.device_id = "T1";
    dev.mac = kMac;
    for (std::int16_t cpu : {1, 2}) {
      PointInfo p;
      p.device_id = "T1";
      p.nCpuNo = cpu;
      p.PT1 = cpu == 1 ? 10000 : 0;  // point 1 scaled by 100, point 2 unscaled
      p.PT2 = cpu == 1 ? 100 : 0;
      dev.points.push_back(p);
    }
    loop_ = std::thread([dev] { start_client_connect({dev}); });
    decoder_ = std::thread([this] { decode_frames(); });
  }

  void TearDown() override {
    ASSERT_TRUE(wait_for([] { return ClientManager::instance().link_count() == 1; }));
    stop_client_connect();
    loop_.join();
    stop_decoder_ = true;
    pthread_mutex_lock(&message_queue.mutex);
    pthread_cond_broadcast(&message_queue.cond);
    pthread_mutex_unlock(&message_queue.mutex);
    decoder_.join();
    set_process_clock(nullptr);
    EXPECT_EQ(sim_->control({{"cmd", "violations"}})["violations"].size(), 0u)
        << sim_->control({{"cmd", "violations"}}).dump();
    sim_.reset();
    take_messages();
  }

  // The message-processor thread of the program, with a way to end it (the
  // loop thread decodes too, whenever this one is idle).
  void decode_frames() { serve_received_frames(decode_received_frame, &stop_decoder_); }

  static std::vector<queue_data_t> take_messages() {
    std::lock_guard lk(queue_data_list_mutex);
    std::vector<queue_data_t> out(queue_data_list.begin(), queue_data_list.end());
    queue_data_list.clear();
    return out;
  }
  static std::size_t count_messages(const std::string& topic) {
    std::lock_guard lk(queue_data_list_mutex);
    std::size_t n = 0;
    for (const auto& m : queue_data_list) n += m.strTopic == topic;
    return n;
  }
  static int cloud_status() {
    int s = -1;
    ClientManager::instance().with_device("T1", [&](ClientContext& c) { s = c.cloud_status.load(); });
    return s;
  }
  static std::string version() {
    std::string v;
    ClientManager::instance().with_device("T1", [&](ClientContext& c) { v = c.get_version(); });
    return v;
  }
  static DeviceState state() {
    DeviceState s = IDLE;
    ClientManager::instance().with_device("T1", [&](ClientContext& c) { s = c.get_state(); });
    return s;
  }
  // Logged in and the version query after the login answered.
  void wait_logged_in() {
    ASSERT_TRUE(wait_for([] { return cloud_status() == 1 && version() == "V1.6" && state() == IDLE; }));
  }
  // Gives the terminal a new statistics time (a record of a time already
  // published is not asked for again), moves the links' clock past the next
  // statistics-time query and waits for the round of both points.
  void run_statistics_cycle() {
    char when[32];
    std::snprintf(when, sizeof when, "2024-03-05 14:%02d:00", ++stat_minute_ % 60);
    sim_->control({{"cmd", "set_values"}, {"mac", kMac}, {"stat_time", when}});
    clock_skip += 21000;
    ASSERT_TRUE(wait_for([] { return count_messages("stat_topic") >= 2; })) << "no statistics messages";
    const auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 2u);
    const float first[] = {22050.0f, 220.5f};  // the simulator's 220.5 times each point's PT ratio
    for (std::size_t i = 0; i < 2; ++i) {
      const auto j = nlohmann::json::parse(msgs[i].strText);
      EXPECT_EQ(j["msg"]["clDid"], static_cast<int>(i + 1));
      ASSERT_EQ(j["msg"]["dataArray"].size(), 4u);
      for (const auto& item : j["msg"]["dataArray"])
        EXPECT_FLOAT_EQ(base64_floats(item["data"].get<std::string>())[0], first[i]);
    }
  }

  ScopedOverride<std::string> gateway_ip_{GATEWAY_IP};
  ScopedOverride<int> gateway_port_{GATEWAY_PORT};
  ScopedOverride<std::string> stat_{TOPIC_STAT};
  ScopedOverride<std::string> rt_{TOPIC_RTDATA};
  std::unique_ptr<DevSimProcess> sim_;
  int stat_minute_ = 0;
  std::thread loop_;
  std::thread decoder_;
  std::atomic<bool> stop_decoder_{false};
};

TEST_F(SimLinkTest, LogsInAndRunsAStatisticsCycle) {
  wait_logged_in();
  EXPECT_EQ(sim_->control({{"cmd", "status"}})["logged_in"].size(), 1u);
  run_statistics_cycle();
  run_statistics_cycle();  // the next query comes 20 s after the previous one
}

TEST_F(SimLinkTest, RealtimeChainStartedByTheRealtimeCount) {
  wait_logged_in();
  ClientManager::instance().set_real_state_count("T1", 1, 1);
  ASSERT_TRUE(wait_for([] { return count_messages("rt_topic") >= 1; }));
  const auto msgs = take_messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto j = nlohmann::json::parse(msgs[0].strText);
  EXPECT_EQ(j["msg"]["clDid"], 1);
  const auto floats = base64_floats(j["msg"]["dataArray"][0]["data"].get<std::string>());
  ASSERT_EQ(floats.size(), 1235u);
  EXPECT_FLOAT_EQ(floats[0], 1.5f);  // value 0, set in the simulator
  // Value 1 of packet 1 and value 60 (packet 2) follow the simulator's
  // formula ((17 * cpu + i) % 1000 + 1) / 4 for its first terminal.
  EXPECT_FLOAT_EQ(floats[1], 19.0f / 4);
  EXPECT_FLOAT_EQ(floats[53], 78.0f / 4);

  // Exactly six requests went out for the one chain, packets 1 to 6.
  const auto received = sim_->control({{"cmd", "received"}, {"mac", kMac}})["received"];
  int realtime_requests = 0;
  for (const auto& [mac, frames] : received.items())
    for (const auto& f : frames) realtime_requests += f["code"] == 4;
  EXPECT_EQ(realtime_requests, 6);
  EXPECT_EQ(state(), IDLE);
}

TEST_F(SimLinkTest, SplitAndCoalescedRepliesGoThroughTheSocketPath) {
  wait_logged_in();
  const nlohmann::json faults[] = {
      {{"kind", "split"}, {"mac", kMac}, {"on", {0x8A, 0x8B}}, {"chunk", 97}, {"gap_ms", 1}},
      {{"kind", "split"}, {"mac", kMac}, {"on", {0x8A}}, {"chunk", 1}, {"gap_ms", 0}, {"count", 1}},
      {{"kind", "coalesce"}, {"mac", kMac}, {"on", {0x8A}}},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.dump());
    sim_->control({{"cmd", "fault_set"}, {"fault", fault}});
    run_statistics_cycle();
    sim_->control({{"cmd", "fault_clear"}});
  }
}

TEST_F(SimLinkTest, ResetInTheMiddleOfAFrameThenReconnect) {
  wait_logged_in();
  sim_->control({{"cmd", "fault_set"}, {"fault", {{"kind", "reset"}, {"mac", kMac}, {"on", {0x8B}}, {"count", 1}}}});
  clock_skip += 21000;  // the statistics-time query; its reply breaks off half-way
  ASSERT_TRUE(wait_for([] { return cloud_status() == 0; })) << "link not closed";
  // The link waits 20 s before it reconnects; a restart reconnects at once.
  // Its login reply must not be taken for the rest of the broken frame.
  ClientManager::instance().restart_device("T1");
  wait_logged_in();
  run_statistics_cycle();

  // What went through the link is counted in the link, across the reconnect.
  LinkCountsSnapshot n;
  ASSERT_TRUE(ClientManager::instance().link_counts("T1", n));
  EXPECT_EQ(n.reconnects, 1u);
  EXPECT_GE(n.frames_out, 13u);  // per login: login, version; query; 8 parts of the cycle
  EXPECT_GT(n.bytes_out, 2 * 150u);  // two 150-byte logins among them
  EXPECT_GE(n.frames_in, 12u);
  EXPECT_GT(n.bytes_in, n.frames_in * 11);
  EXPECT_EQ(n.drops, 0u);
  EXPECT_EQ(n.read_pauses, 0u);
}

}  // namespace
