#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/front.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace fs = std::filesystem;

namespace {

bool wait_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t heartbeats_queued() {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  size_t n = 0;
  for (const auto& item : queue_data_list) n += item.strTopic == "HB";
  return n;
}

// Builds a whole Front in a temporary installation root, stops two worker
// threads, restarts them as velmorathread does and closes everything.
TEST(FrontLifecycle, EndedWorkersFlagThemselvesAndRestart) {
  ScopedOverride path(FRONT_PATH);
  ScopedOverride initialised(INITFLAG);
  char tmpl[] = "/tmp/fronttestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  FRONT_PATH = tmpl;
  fs::create_directories(FRONT_PATH + "/config");
  std::ofstream(FRONT_PATH + "/config/front.cfg") << "[RocketMq]\nHeart_Beat_Topic = HB\n";
  // No web service here: start-up takes its ledger from the local cache.
  fs::create_directories(FRONT_PATH + "/dat/ledger");
  std::ofstream(FRONT_PATH + "/dat/ledger/20250101000000_ledger.txt")
      << R"({"code":"0","msg":"ok","data":[{"id":"T1","node":"1"}]})";
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    queue_data_list.clear();
  }
  INITFLAG = 0;

  FakeConsoleSink console;
  {
    Front front;
    EXPECT_EQ(INITFLAG.load(), 1);
    EXPECT_TRUE(fs::exists(FRONT_PATH + "/velmoraproc/processNo0/log/process.log"));

    front.m_bIsFrontThreadCancle = true;
    front.m_IsTimerCancel = true;
    EXPECT_TRUE(wait_until(front.m_needRestartFrontThread, std::chrono::seconds(3)));
    EXPECT_TRUE(wait_until(front.m_needRestartTimerThread, std::chrono::seconds(3)));
    // No broker is configured: both MQ set-ups fail and ask for a restart,
    // and the producer never takes an item, so the queue keeps what is sent.
    EXPECT_TRUE(wait_until(front.m_needRestartConsumerThread, std::chrono::seconds(3)));
    EXPECT_TRUE(wait_until(front.m_needRestartProducerThread, std::chrono::seconds(3)));
    const size_t before = heartbeats_queued();
    EXPECT_GE(before, 1u);  // the start heartbeat

    {
      std::lock_guard<std::mutex> lock(front.m_threadCheckMutex);
      front.StartFrontThread();
      front.m_needRestartFrontThread = false;
      front.StartTimerThread();
      front.m_needRestartTimerThread = false;
    }
    EXPECT_FALSE(front.m_bIsFrontThreadCancle.load());
    EXPECT_FALSE(front.m_IsTimerCancel.load());
    // A restarted timer sends a fresh start heartbeat after one second.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (heartbeats_queued() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(heartbeats_queued(), before + 1);
  }  // ~Front: FormClosing joins every worker and destroys the unstarted consumer
  std::string out = console.out();
  EXPECT_EQ(out.find("[Monitor]"), std::string::npos);
  EXPECT_NE(out.find("[FrontThread] exited, will be restarted by monitor\n"), std::string::npos);
  EXPECT_NE(out.find("[OnTimerThread] exited, will be restarted by monitor\n"), std::string::npos);
  fs::remove_all(FRONT_PATH);
}

}  // namespace
