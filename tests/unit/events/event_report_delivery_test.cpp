// Delivery of event reports through outages, restarts, a full disk and a
// hung service: the newest report of an event is the last one the service
// gets, reports go out oldest first and are on disk before they are posted,
// a refusing service is tried again only after a growing pause, the cache
// stays within its bound with a counted line, and the workers survive what
// their posts throw and stop within their bound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/file_ops.h"
#include "events/event_cache.h"
#include "events/event_cache_files.h"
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
constexpr const char* kEvent = "T1-2-20250807193708692-1";

// A monotonic clock moved by hand; wall time is real.
class HandClock : public Clock {
 public:
  // The workers read the clock: they end before it does.
  ~HandClock() override { stop_qvvr_report_worker(std::chrono::seconds(5)); }
  std::uint64_t monotonic_ms() override { return ms_.load(); }
  void advance(std::chrono::milliseconds d) {
    ms_ += static_cast<std::uint64_t>(d.count());
    qvvr_cache().wake();
  }

 private:
  std::atomic<std::uint64_t> ms_{1000000};
};

class ReportDelivery : public ::testing::Test {
 protected:
  // The event workers run until TearDown and may write meanwhile: the
  // console they write to goes after them.
  FakeConsoleSink console;
  ScopedOverride<std::string> web_event_{WEB_EVENT, "event"};
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                       std::string& reply) -> long {
      std::unique_lock lk(mu);
      posted.push_back(body);
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      if (throw_next) {
        throw_next = false;
        throw std::runtime_error("out of memory, say");
      }
      if (service_down) return 0;
      reply = R"({"code":"200","msg":"success"})";
      return 200;
    });
  }
  void TearDown() override {
    release();
    stop_qvvr_report_worker(std::chrono::seconds(5));
    post_queued_qvvr_reports_on_caller_for_test();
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
    std::lock_guard lk(mu);
    return std::exchange(posted, {});
  }
  std::size_t posted_count() {
    std::lock_guard lk(mu);
    return posted.size();
  }
  // Blocks every post until release().
  void hold_posts() {
    std::lock_guard lk(mu);
    hold = true;
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  bool wait_posted(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return posted.size() >= n; });
  }
  void write_cached(const std::string& name, const std::string& text, int age_s = 0) {
    const fs::path d = fs::path(root.path()) / "dat/qvvr";
    fs::create_directories(d);
    std::ofstream(d / name, std::ios::binary) << text;
    if (age_s != 0) fs::last_write_time(d / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }

  TempRoot root;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> posted;
  bool hold = false;
  bool throw_next = false;
  std::atomic<bool> service_down{false};
};

std::string report(const std::string& wave, int64_t when = kWhen) {
  return build_qvvr_report("T1", 2, 0.5, 0.1, when, 1, 0, wave);
}

TEST_F(ReportDelivery, AReportCachedInAnOutageNeverFollowsTheNewerReportOfItsEvent) {
  service_down = true;
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, ""); });
  ASSERT_EQ(files().size(), 1u);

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
  EXPECT_EQ(files().size(), 1u);
  service_down = false;
  take_posted();
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{report("wave")});
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, ANewerReportMadeWhileTheOlderIsPostedIsTheLastTheServiceGets) {
  // The first post of an event hangs until the client gives up; meanwhile
  // the report with the wave path is made. The older one must not come
  // back from the cache after it.
  HandClock clock;
  ScopedClock scoped(clock);
  hold_posts();
  service_down = true;   // the held post ends as a time-out
  start_qvvr_report_worker();
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, "");
  ASSERT_TRUE(wait_posted(1));
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, "wave");
  EXPECT_FALSE(wait_qvvr_reports_posted(std::chrono::milliseconds(0)));   // a post is under way
  release();
  // The time-out, then the newer report twice: three refusals in a row
  // pause the posters. The older one never follows the newer.
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report(""), report("wave"), report("wave")}));
  EXPECT_EQ(qvvr_reports_cached(), 1u);
  service_down = false;
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(wait_posted(1));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  clock.advance(std::chrono::minutes(20));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(take_posted(), std::vector<std::string>{report("wave")});
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, ANewerReportWaitsWhileAnOlderOneOfItsEventIsPostedDirectly) {
  // The test shell posts a report on its own thread while the poster runs;
  // a newer report of the same event must not overtake it at the service.
  start_qvvr_report_worker();
  hold_posts();
  std::thread direct([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, ""); });
  ASSERT_TRUE(wait_posted(1));
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, "wave");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(posted_count(), 1u);   // the newer one waits for the older post
  release();
  direct.join();
  ASSERT_TRUE(wait_posted(2));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report(""), report("wave")}));
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, TheOrderOfMakingSurvivesARestart) {
  // A crash between writing a newer report and removing the older one
  // leaves both; the file times say the opposite of the order of making.
  const std::string owner = qvvr_cache_owner();
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::uint64_t older = now_us - 95'000'000;
  const std::uint64_t newer = now_us - 90'000'000;
  write_cached(qvvr_cache_file_name(kEvent, owner, newer), report("wave"), 100);
  write_cached(qvvr_cache_file_name(kEvent, owner, older), report(""), 0);
  // From before owners: taken over, its file time standing for its order.
  write_cached("T1-2-20250807193709000-1.txt", report("", kWhen + 308), 200);
  // Another process's report is left to it.
  write_cached(qvvr_cache_file_name("T9-1-20250807193709000-1", "cfg_soe_comtrade_1", 5), report("other"));
  // A temporary of a crashed write (removed at start by the program).
  write_cached(qvvr_cache_file_name(kEvent, owner, now_us) + ".tmp.999999.0", report("half"));

  const std::string out = quiet(load_qvvr_cache_here);
  EXPECT_NE(out.find("3 cached event report(s) of " + owner), std::string::npos) << out;
  EXPECT_NE(out.find("1 taken over from an earlier front; 1 of other processes left to them"), std::string::npos);
  EXPECT_EQ(qvvr_reports_cached(), 2u);
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report("", kWhen + 308), report("wave")}));
  EXPECT_EQ(files(), (std::vector<std::string>{
                         qvvr_cache_file_name(kEvent, owner, now_us) + ".tmp.999999.0",
                         qvvr_cache_file_name("T9-1-20250807193709000-1", "cfg_soe_comtrade_1", 5)}));

  // A report made after the restart is newer than any number on disk, even
  // one from a clock that was ahead.
  write_cached(qvvr_cache_file_name("T1-2-20250807193710000-1", owner, 99999999999999999ULL), report("ahead"));
  TempRoot again;   // a new cache for the same files: as after a restart
  fs::copy(fs::path(root.path()) / "dat", fs::path(again.path()) / "dat", fs::copy_options::recursive);
  quiet(load_qvvr_cache_here);
  service_down = true;
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen + 1308, 1, 0, "fresh"); });
  service_down = false;
  take_posted();
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{report("fresh", kWhen + 1308)});   // never the one it replaced
}

TEST_F(ReportDelivery, CacheIsResentOldestFirstAndARunStopsWhileTheServiceIsAway) {
  // Names in another order than their age.
  const std::pair<const char*, int> made[] = {{"c.txt", 1}, {"a.txt", 3}, {"b.txt", 2}};
  for (const auto& [name, age] : made) write_cached(name, std::string("{\"n\":\"") + name + "\"}", 100 * age);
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
  service_down = true;
  set_atomic_write_failure_for_test("No space left on device");
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, ""); });
  EXPECT_TRUE(files().empty());  // no empty or partial file to post later
  EXPECT_NE(console.err().find(std::string("【ERROR】event report ") + kEvent + "."), std::string::npos)
      << console.err();
  EXPECT_NE(console.err().find("not cached (cannot write"), std::string::npos);
  EXPECT_NE(console.err().find("No space left on device"), std::string::npos);
  EXPECT_EQ(qvvr_reports_cached(), 1u);

  // Still away: the held report is tried and kept.
  take_posted();
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted().size(), 1u);
  EXPECT_EQ(qvvr_reports_cached(), 1u);

  set_atomic_write_failure_for_test(nullptr);
  service_down = false;
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{report("")});
  EXPECT_EQ(qvvr_reports_cached(), 0u);
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_TRUE(take_posted().empty());  // once
}

TEST_F(ReportDelivery, ACachedFileThatDoesNotParseIsMovedAsideNeverPosted) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {{"empty.txt", ""}, {"cut.txt", "{\n    \"CpuNo\": 2,\n    \"ampl"}, {"text.txt", "not json"}};
  for (const auto& c : cases) write_cached(c.name, c.content);
  write_cached("good.txt", "{}");
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), std::vector<std::string>{"{}"});
  EXPECT_TRUE(files().empty());
  const auto bad = files("dat/qvvr_bad");
  ASSERT_EQ(bad.size(), 3u);
  for (const auto& c : cases) {
    const std::string stem = std::string(c.name).substr(0, std::string(c.name).size() - 4) + ".";
    EXPECT_TRUE(std::any_of(bad.begin(), bad.end(), [&](const std::string& b) { return b.rfind(stem, 0) == 0; }))
        << c.name;
    EXPECT_NE(console.err().find("does not parse, moved aside: " + root.path() + "/dat/qvvr/" + stem),
              std::string::npos)
        << c.name;
  }
}

// A disk whose fsyncs wait until the test opens it (a disk that hangs), and
// which notes the threads that asked for one.
class GatedDisk : public FileOps {
 public:
  int fsync(int fd) override {
    {
      std::unique_lock lk(m_);
      callers_.insert(std::this_thread::get_id());
      opened_.wait(lk, [this] { return open_; });
    }
    return FileOps::fsync(fd);
  }
  void let_through() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool called_from(std::thread::id id) {
    std::lock_guard lk(m_);
    return callers_.count(id) != 0;
  }

 private:
  std::mutex m_;
  std::condition_variable opened_;
  bool open_ = false;
  std::set<std::thread::id> callers_;
};

TEST_F(ReportDelivery, QueuedReportsLeaveTheCallerAtOnceAreOnDiskFirstAndArePostedInOrder) {
  GatedDisk disk;
  set_process_file_ops(&disk);
  std::vector<std::size_t> on_disk_at_post;
  set_json_transport_for_test([&](const std::string&, const std::string&, const std::string& body,
                                  std::string& reply) -> long {
    std::lock_guard lk(mu);
    posted.push_back(body);
    on_disk_at_post.push_back(files().size());
    reply = "{}";
    return 200;
  });
  start_qvvr_report_worker();
  constexpr int kReports = 20;
  // The caller gets through every report while no fsync can end: it neither
  // syncs nor waits for a lock held across a sync.
  auto caller = std::async(std::launch::async, [] {
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < kReports; ++i) queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + i, 1, 0, "");
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
    std::printf("queue_qvvr_report on a disk that hangs: %.1f us per report on the caller\n", us / kReports);
    return std::this_thread::get_id();
  });
  const bool through = caller.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  disk.let_through();
  const std::thread::id caller_id = caller.get();
  EXPECT_TRUE(through) << "the caller waited for the disk";
  EXPECT_FALSE(disk.called_from(caller_id));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  stop_qvvr_report_worker(std::chrono::seconds(5));
  set_process_file_ops(nullptr);
  const auto got = take_posted();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kReports));
  for (int i = 0; i < kReports; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)], report("", kWhen + i));
    EXPECT_GE(on_disk_at_post[static_cast<size_t>(i)], 1u) << i;   // its own file, at least
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, ARefusingServiceIsTriedAgainOnlyAfterAPauseThatDoublesUntilASuccess) {
  HandClock clock;
  ScopedClock scoped(clock);
  service_down = true;
  start_qvvr_report_worker();
  {
    // The first post waits until all five are queued, so the refusals' line
    // counts five whatever the threads' pace.
    std::lock_guard lk(mu);
    hold = true;
  }
  for (int i = 0; i < 5; ++i) queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + i, 1, 0, "");
  {
    std::lock_guard lk(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(take_posted().size(), 3u);   // three refusals in a row end the run
  EXPECT_NE(console.err().find("not taken (no answer); 5 report(s) wait in the offline cache, next try in 30 s"),
            std::string::npos)
      << console.err();
  // Each pause is twice the last, up to 10 minutes; one post per run.
  for (const int pause_s : {30, 60, 120, 240, 480, 600, 600}) {
    clock.advance(std::chrono::seconds(pause_s - 1));
    ASSERT_TRUE(wait_qvvr_reports_posted());
    EXPECT_EQ(posted_count(), 0u) << pause_s;
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(wait_posted(1)) << pause_s;
    ASSERT_TRUE(wait_qvvr_reports_posted());
    EXPECT_EQ(take_posted().size(), 1u) << pause_s;
  }
  // Back: the next run posts everything, in order, and the pause is over.
  service_down = false;
  clock.advance(std::chrono::seconds(600));
  ASSERT_TRUE(wait_posted(5));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  const auto got = take_posted();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], report("", kWhen + i));
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + 9, 1, 0, "");
  ASSERT_TRUE(wait_posted(1));   // at once, no pause left
  EXPECT_EQ(qvvr_cache().retry_in_ms(), 0u);
}

TEST_F(ReportDelivery, AReportTheServiceRefusesAsARequestIsSetAsideAfterThreeTriesAndTheRestGoOut) {
  // Reports go out in order: one the service never takes would hold up
  // every later one. A 503 is the service's trouble and is waited out.
  HandClock clock;
  ScopedClock scoped(clock);
  std::vector<long> statuses;
  set_json_transport_for_test([&](const std::string&, const std::string&, const std::string& body,
                                  std::string& reply) -> long {
    std::lock_guard lk(mu);
    posted.push_back(body);
    cv.notify_all();
    const bool poison = body.find("POISON") != std::string::npos;
    const long status = !poison ? 200 : statuses.size() < 2 ? 503 : 400;
    if (poison) statuses.push_back(status);
    reply = status == 200 ? "{}" : R"({"code":"400"})";
    return status;
  });
  start_qvvr_report_worker();
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, "POISON");
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + 1, 1, 0, "");
  // 503, 503, then 400 three times, across the pauses the refusals in a row
  // bring; then the report behind it.
  for (int i = 0; i < 6 && posted_count() < 6; ++i) {
    ASSERT_TRUE(wait_qvvr_reports_posted()) << i;
    clock.advance(std::chrono::minutes(10));
  }
  ASSERT_TRUE(wait_posted(6));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  const std::vector<std::string> poison(5, report("POISON"));
  std::vector<std::string> expected = poison;
  expected.push_back(report("", kWhen + 1));
  EXPECT_EQ(take_posted(), expected);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 400, 400, 400}));
  EXPECT_NE(console.err().find(std::string("【ERROR】event report ") + kEvent +
                               " refused with status 400 3 times in a row: moved aside to " + root.path() +
                               "/dat/qvvr_bad/"),
            std::string::npos)
      << console.err();
  EXPECT_TRUE(files().empty());
  ASSERT_EQ(files("dat/qvvr_bad").size(), 1u);
  EXPECT_EQ(qvvr_reports_cached(), 0u);
}

TEST_F(ReportDelivery, TheWorkerSurvivesAnExceptionThrownByItsPost) {
  HandClock clock;
  ScopedClock scoped(clock);
  throw_next = true;
  start_qvvr_report_worker();
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, "");
  ASSERT_TRUE(wait_posted(1));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_NE(console.err().find("[qvvr poster] out of memory, say: caught, the worker goes on"), std::string::npos)
      << console.err();
  // Counted as a refusal: kept, and posted again (one refusal brings no pause).
  ASSERT_TRUE(wait_posted(2));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report(""), report("")}));
  EXPECT_EQ(qvvr_reports_cached(), 0u);
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, AStopReturnsWithinItsBoundWhileAPostHangsAndTheReportStaysOnDisk) {
  hold_posts();
  start_qvvr_report_worker();
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen, 1, 0, "");
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + 1, 1, 0, "");
  ASSERT_TRUE(wait_posted(1));
  const auto before = std::chrono::steady_clock::now();
  stop_qvvr_report_worker(std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_NE(console.err().find("a post under way was given up"), std::string::npos);
  EXPECT_EQ(qvvr_reports_kept().on_disk, 2u);   // both written before the stop returned
  EXPECT_EQ(qvvr_reports_kept().in_memory, 0u);
  // The given-up post ends now; its thread touches nothing more. A queued
  // report goes straight to a file of its own while the workers are stopped.
  release();
  const auto before_maker = files();
  queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + 2, 1, 0, "");
  EXPECT_EQ(files().size(), before_maker.size() + 1);
  EXPECT_EQ(qvvr_reports_kept().on_disk, 3u);
  take_posted();
  start_qvvr_report_worker();
  ASSERT_TRUE(wait_posted(3));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report(""), report("", kWhen + 1), report("", kWhen + 2)}));
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportDelivery, PastItsBoundTheTerminalHoldingTheMostLosesItsOldestSaidInCountedLines) {
  // Reports of about 1 MiB each (a long wave path), so nine fit the bound:
  // a quiet terminal's two made first, then a storm of twelve.
  HandClock clock;
  ScopedClock scoped(clock);
  service_down = true;
  const std::string wave(1 << 20, 'w');
  for (int i = 0; i < 2; ++i) quiet([&] { transfer_json_qvvr_data("QUIET", 2, 0.5, 0.1, kWhen + i, 1, 0, wave); });
  for (int i = 0; i < 12; ++i) quiet([&] { transfer_json_qvvr_data("STORM", 2, 0.5, 0.1, kWhen + i, 1, 0, wave); });
  EXPECT_LE(qvvr_cache().bytes(), kQvvrCacheMaxBytes);
  EXPECT_EQ(qvvr_cache().dropped(), 5u);
  EXPECT_EQ(files().size(), 9u);   // the bound counts what is on disk
  const auto names = files();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("QUIET-", 0) == 0; }),
            2);
  // The storm's oldest went: its five first reports.
  for (int i = 0; i < 12; ++i) {
    const std::string stem = "STORM-2-2025080719370869" + std::to_string(2 + i).substr(0, 1) + "-1.";
    if (i >= 8) continue;   // the digits of kWhen + i overflow one place past 7
    const bool kept = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(stem, 0) == 0; });
    EXPECT_EQ(kept, i >= 5) << i;
  }
  // One line at the first drop, the rest counted in the next line.
  clock.advance(std::chrono::seconds(10));
  remove_unneeded_qvvr_files_here();
  const std::string err = console.err();
  const std::string head = "over 10485760 bytes: ";
  EXPECT_NE(err.find(head + "1 report(s) of terminal STORM dropped unsent, its oldest first (1 dropped in all)"),
            std::string::npos)
      << err.substr(0, 2000);
  EXPECT_NE(err.find(head + "4 report(s) of terminal STORM dropped unsent, its oldest first (5 dropped in all)"),
            std::string::npos)
      << err.substr(0, 2000);
  EXPECT_EQ(err.find("of terminal QUIET"), std::string::npos);
}

}  // namespace
