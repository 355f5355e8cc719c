// Delivery of event reports through outages, a full disk and any order:
// the offline cache never posts a stale report after a newer one of the
// same event, is resent oldest first, holds in memory what it cannot write,
// puts aside what does not parse; the report queue keeps a slow service
// off the caller's thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/atomic_file.h"
#include "core/config.h"
#include "events/event_report.h"
#include "events/event_report_queue.h"
#include "ledger/web_client.h"
#include "support/console_capture.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kWhen = 1754566628692LL;  // 2025-08-07 19:37:08.692 at UTC+8

class ReportDelivery : public ::testing::Test {
 protected:
  ScopedOverride<std::string> web_event_{WEB_EVENT, "event"};
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                       std::string& reply) -> long {
      std::lock_guard<std::mutex> lock(mu);
      posted.push_back(body);
      if (service_down) return 0;
      reply = R"({"code":"200","msg":"success"})";
      return 200;
    });
  }
  void TearDown() override {
    set_atomic_write_failure_for_test(nullptr);
    set_json_transport_for_test({});
    unsetenv("TZ");
    tzset();
  }
  std::vector<std::string> files(const std::string& sub = "dat/qvvr") const {
    std::vector<std::string> names;
    const fs::path d = fs::path(root.path()) / sub;
    if (fs::is_directory(d))
      for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> take_posted() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(posted, {});
  }

  TempRoot root;
  std::mutex mu;
  std::vector<std::string> posted;
  std::atomic<bool> service_down{false};
};

std::string report(const std::string& wave) { return build_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, wave); }

TEST_F(ReportDelivery, AReportCachedInAnOutageNeverFollowsTheNewerReportOfItsEvent) {
  service_down = true;
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, ""); });
  ASSERT_EQ(files(), std::vector<std::string>{"T1-2-20250807193708692-1.txt"});

  // Back: the report with the wave path goes out; the stale one is gone.
  service_down = false;
  take_posted();
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, "wave"); });
  EXPECT_EQ(take_posted(), std::vector<std::string>{report("wave")});
  EXPECT_TRUE(files().empty());

  // The newer report cached too: it replaces the older one in the cache.
  service_down = true;
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, ""); });
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, "wave"); });
  service_down = false;
  take_posted();
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{report("wave")});
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, AnOlderReportDeliveredLateLeavesTheNewerCachedOneToFollowIt) {
  // Made first, posted after a newer report of its event was cached (the
  // queue overflowed meanwhile, say).
  const QvvrReport older = make_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  quiet([] { store_qvvr_report("T1-2-20250807193708692-1.txt", report("wave")); });
  quiet([&] { post_qvvr_report(older); });
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report(""), report("wave")}));
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, CacheIsResentOldestFirstAndAPassStopsWhileTheServiceIsAway) {
  const fs::path dir = fs::path(root.path()) / "dat/qvvr";
  fs::create_directories(dir);
  // Names in another order than their age.
  const std::pair<const char*, int> made[] = {{"c.txt", 1}, {"a.txt", 3}, {"b.txt", 2}};
  for (const auto& [name, age] : made) {
    std::ofstream(dir / name) << "{\"n\":\"" << name << "\"}";
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(100 * age);
    fs::last_write_time(dir / name, t);
  }
  service_down = true;
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{R"({"n":"a.txt"})"});  // the oldest, then it stops
  EXPECT_EQ(files().size(), 3u);

  service_down = false;
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), (std::vector<std::string>{R"({"n":"a.txt"})", R"({"n":"b.txt"})", R"({"n":"c.txt"})"}));
  EXPECT_TRUE(files().empty());

  quiet(resend_qvvr_cache_if_pending);  // nothing cached: nothing posted
  EXPECT_TRUE(take_posted().empty());
}

TEST_F(ReportDelivery, AFullDiskLeavesNoFileAndTheReportIsPostedOnceSpaceReturns) {
  FakeConsoleSink console;
  service_down = true;
  set_atomic_write_failure_for_test("No space left on device");
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, ""); });
  EXPECT_TRUE(files().empty());  // no empty or partial file to post later
  EXPECT_NE(console.err().find("【ERROR】event report T1-2-20250807193708692-1.txt not cached ("), std::string::npos)
      << console.err();
  EXPECT_NE(console.err().find("No space left on device"), std::string::npos);
  EXPECT_EQ(qvvr_reports_held_in_memory(), 1u);

  // Still away: the held report is tried and kept.
  take_posted();
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted().size(), 1u);
  EXPECT_EQ(qvvr_reports_held_in_memory(), 1u);

  set_atomic_write_failure_for_test(nullptr);
  service_down = false;
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{report("")});
  EXPECT_EQ(qvvr_reports_held_in_memory(), 0u);
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_TRUE(take_posted().empty());  // once
}

TEST_F(ReportDelivery, ACachedFileThatDoesNotParseIsMovedAsideNeverPosted) {
  FakeConsoleSink console;
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {{"empty.txt", ""}, {"cut.txt", "{\n    \"CpuNo\": 2,\n    \"ampl"}, {"text.txt", "not json"}};
  for (const auto& c : cases) root.write(std::string("dat/qvvr/") + c.name, c.content);
  root.write("dat/qvvr/good.txt", "{}");
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{"{}"});
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(files("dat/qvvr_bad"), (std::vector<std::string>{"cut.txt", "empty.txt", "text.txt"}));
  for (const auto& c : cases)
    EXPECT_NE(console.err().find(std::string("does not parse, moved aside: ") + root.path() + "/dat/qvvr/" + c.name),
              std::string::npos)
        << c.name;
}

TEST_F(ReportDelivery, QueuedReportsLeaveTheCallerAtOnceAndArePostedInOrder) {
  // A service that holds every answer until released.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  set_json_transport_for_test([&](const std::string&, const std::string&, const std::string& body,
                                  std::string& reply) -> long {
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return open; });
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(body);
    reply = "{}";
    return 200;
  });
  start_qvvr_report_worker();
  const auto before = std::chrono::steady_clock::now();
  std::string out = quiet([] {
    for (int i = 0; i < 5; ++i) queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + i, 1, 0, "");
  });
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  out += quiet(wait_qvvr_reports_posted);
  stop_qvvr_report_worker();
  const auto got = take_posted();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(got[static_cast<size_t>(i)], build_qvvr_report("T1", 2, 0.5, 0.1, kWhen + i, 1, 0, ""));
}

}  // namespace
