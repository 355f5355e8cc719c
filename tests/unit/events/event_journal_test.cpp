// The durable side of event reports: journal records that check
// themselves, what a restart finds (every report once, none delivered
// before), a damaged journal set aside, and what counts as kept when the
// disk refuses, is slow, or cannot sync a directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/clock.h"
#include "core/file_ops.h"
#include "events/event_cache.h"
#include "events/event_cache_files.h"
#include "events/event_journal.h"
#include "events/event_report_queue.h"
#include "ledger/web_client.h"
#include "support/console_capture.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kWhen = 1754566628692LL;

QvvrJournalRecord put(const std::string& event, std::uint64_t seq, const std::string& text) {
  QvvrJournalRecord r;
  r.kind = QvvrJournalRecord::Put;
  r.seq = seq;
  r.event = event;
  r.terminal = "T1";
  r.text = text;
  return r;
}

std::vector<std::string> events_of(const QvvrJournalContent& c) {
  std::vector<std::string> out;
  for (const auto& r : c.records) out.push_back(r.event + "@" + std::to_string(r.seq));
  return out;
}

TEST(QvvrJournal, ADamagedRecordCostsOnlyItselfAndIsCounted) {
  std::string a, b, c;
  append_qvvr_journal_record(a, put("E-1", 1, R"({"n":1})"));
  append_qvvr_journal_record(b, put("E-2", 2, R"({"n":2})"));
  append_qvvr_journal_record(c, put("E-3", 3, R"({"n":3})"));
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> read;
    std::size_t damaged;
  };
  std::string flipped = b;
  flipped[flipped.size() - 3] ^= 0x20;   // a byte of its text
  std::string long_length = b;
  long_length[4] = '\x7f';                // a length past the end
  const Case cases[] = {
      {"whole", a + b + c, {"E-1@1", "E-2@2", "E-3@3"}, 0},
      {"torn tail", a + b + c.substr(0, c.size() - 5), {"E-1@1", "E-2@2"}, 1},
      {"torn header", a + b + c.substr(0, 6), {"E-1@1", "E-2@2"}, 1},
      {"flipped byte in the middle", a + flipped + c, {"E-1@1", "E-3@3"}, 1},
      {"length past the end", a + long_length + c, {"E-1@1", "E-3@3"}, 1},
      {"garbage between", a + "xxxxxxxxxxxxxxxxxxxx" + c, {"E-1@1", "E-3@3"}, 1},
      {"zeros at the end (a preallocated tail)", a + std::string(64, '\0'), {"E-1@1"}, 1},
  };
  for (const Case& k : cases) {
    const QvvrJournalContent got = decode_qvvr_journal(k.bytes);
    EXPECT_EQ(events_of(got), k.read) << k.what;
    EXPECT_EQ(got.damaged, k.damaged) << k.what;
  }
  const QvvrJournalContent whole = decode_qvvr_journal(a);
  ASSERT_EQ(whole.records.size(), 1u);
  EXPECT_EQ(whole.records[0].text, R"({"n":1})");
  EXPECT_EQ(whole.records[0].terminal, "T1");
}

TEST(QvvrJournal, FileNamesAreTheOwnersOnly) {
  EXPECT_EQ(qvvr_journal_file_name("velmoraproc_1", 12), "velmoraproc_1.12.journal");
  EXPECT_EQ(parse_qvvr_journal_file_name("velmoraproc_1.12.journal", "velmoraproc_1"), 12u);
  for (const char* other : {"velmoraproc_2.12.journal", "velmoraproc_1.12.journal.tmp.1.0", "velmoraproc_1..journal",
                            "velmoraproc_1.x.journal", "E-1.velmoraproc_1.12.txt"}) {
    EXPECT_FALSE(parse_qvvr_journal_file_name(other, "velmoraproc_1")) << other;
  }
  // A report file reader of the earlier release skips journal files.
  EXPECT_FALSE(parse_qvvr_cache_file_name("velmoraproc_1.12.journal"));
}

// A disk that refuses writes (full), is slow to fsync, or cannot sync a
// directory, as a test says.
class TestDisk : public FileOps {
 public:
  std::atomic<bool> full{false};
  std::atomic<bool> no_dir_sync{false};
  std::atomic<int> fsync_ms{0};
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return FileOps::write(fd, data, size);
  }
  int fsync(int fd) override {
    if (fsync_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fsync_ms.load()));
    return FileOps::fsync(fd);
  }
  int sync_directory(const char* dir) override {
    if (no_dir_sync) {
      errno = EIO;
      return -1;
    }
    return FileOps::sync_directory(dir);
  }
};

class ReportJournal : public ::testing::Test {
 protected:
  // The event workers run until TearDown and may write meanwhile: the
  // console they write to goes after them.
  FakeConsoleSink console;
  ScopedOverride<std::string> web_event_{WEB_EVENT, "event"};
  void SetUp() override {
    set_process_file_ops(&disk);
    set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                       std::string& reply) -> long {
      std::lock_guard lk(mu);
      if (service_down || deliveries_left-- <= 0) return 0;
      posted.push_back(body);
      reply = R"({"code":"200","msg":"success"})";
      return 200;
    });
  }
  void TearDown() override {
    stop_qvvr_report_worker(std::chrono::seconds(5));
    post_queued_qvvr_reports_on_caller_for_test();
    set_json_transport_for_test({});
    set_process_file_ops(nullptr);
  }
  std::vector<std::string> files(const std::string& sub = "dat/qvvr") const {
    std::vector<std::string> names;
    const fs::path d = fs::path(root.path()) / sub;
    if (fs::is_directory(d))
      for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The reports the journal files hold now, read as a restart reads them.
  std::size_t journal_puts() const {
    std::vector<std::string> problems;
    std::size_t n = 0;
    for (const auto& f : read_qvvr_journals(root.path() + "/dat/qvvr/", qvvr_cache_owner(), problems)) {
      for (const auto& r : f.content.records) n += r.kind == QvvrJournalRecord::Put;
    }
    return n;
  }
  std::vector<std::string> take_posted() {
    std::lock_guard lk(mu);
    return std::exchange(posted, {});
  }
  static void queue(int i, const std::string& wave = "") {
    queue_qvvr_report("T1", 2, 0.5, 0.1, kWhen + i, 1, 0, wave);
  }
  template <class F>
  static bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  TestDisk disk;
  TempRoot root;
  std::mutex mu;
  std::vector<std::string> posted;
  std::atomic<bool> service_down{false};
  std::atomic<int> deliveries_left{1 << 30};
};

// A monotonic clock moved by hand, so a test need not sit out the pause
// refusals bring; wall time is real.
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

std::string report(int i, const std::string& wave = "") {
  return build_qvvr_report("T1", 2, 0.5, 0.1, kWhen + i, 1, 0, wave);
}

TEST_F(ReportJournal, ARestartDeliversEveryReportOnceAndNoneThatWasDelivered) {
  // Twenty go out; the rest wait. What the next start finds is what is on
  // disk then, as after a kill -9.
  deliveries_left = 20;
  start_qvvr_report_worker();
  for (int i = 0; i < 50; ++i) queue(i);
  ASSERT_TRUE(eventually([] { return qvvr_reports_kept().on_disk == 30 && wait_qvvr_reports_posted(); }));
  const std::size_t delivered = take_posted().size();
  ASSERT_EQ(delivered, 20u);
  stop_qvvr_report_worker(std::chrono::seconds(5));
  EXPECT_EQ(qvvr_reports_kept().on_disk, 50 - delivered);
  EXPECT_EQ(qvvr_reports_kept().in_memory, 0u);

  TempRoot again;
  fs::copy(fs::path(root.path()) / "dat", fs::path(again.path()) / "dat", fs::copy_options::recursive);
  post_queued_qvvr_reports_on_caller_for_test();
  deliveries_left = 1 << 30;
  quiet(resend_qvvr_cache_if_pending);
  const auto got = take_posted();
  ASSERT_EQ(got.size(), 50 - delivered);
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], report(static_cast<int>(delivered + k))) << k;
  // Delivered, the journal goes.
  EXPECT_TRUE(fs::is_empty(fs::path(again.path()) / "dat/qvvr"));
}

TEST_F(ReportJournal, ADamagedJournalIsReadAroundTheDamageSetAsideAndNamed) {
  std::string bytes;
  const std::string owner = qvvr_cache_owner();
  for (int i = 0; i < 3; ++i) {
    QvvrJournalRecord r = put("T1-2-2025080719370869" + std::to_string(2 + i) + "-1", 100 + i, report(i));
    std::string one;
    append_qvvr_journal_record(one, r);
    if (i == 1) one[one.size() / 2] ^= 0x01;
    bytes += one;
  }
  const std::string name = owner + ".7.journal";
  root.write("dat/qvvr/" + name, bytes);
  quiet(resend_qvvr_cache_if_pending);
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report(0), report(2)}));
  const std::string err = console.err();
  EXPECT_NE(err.find("event-report journal " + root.path() + "/dat/qvvr/" + name +
                     ": 1 damaged stretch(es) of "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("damaged event-report journal moved aside: "), std::string::npos) << err;
  EXPECT_EQ(files("dat/qvvr_bad"), std::vector<std::string>{name});   // kept for the operator, never deleted
  EXPECT_TRUE(files().empty());
}

TEST_F(ReportJournal, AReportTheDiskRefusedIsWrittenOnceItTakesItAndAStopCountsWhatIsNot) {
  service_down = true;
  disk.full = true;
  start_qvvr_report_worker();
  queue(0);
  queue(1);
  ASSERT_TRUE(eventually([] { return qvvr_reports_kept().in_memory == 2 && qvvr_reports_cached() == 2; }));
  EXPECT_TRUE(eventually([&] { return console.err().find("not written to the offline cache") != std::string::npos; }))
      << console.err();
  // Space returns: written without a new report coming.
  disk.full = false;
  ASSERT_TRUE(eventually([] { return qvvr_reports_kept().on_disk == 2; }));
  EXPECT_EQ(journal_puts(), 2u);

  // Full again: a stop tries once more, then counts the report as lost,
  // never as cached.
  disk.full = true;
  queue(2);
  stop_qvvr_report_worker(std::chrono::seconds(2));
  EXPECT_EQ(qvvr_reports_kept().on_disk, 2u);
  EXPECT_EQ(qvvr_reports_kept().in_memory, 1u);
  // Made during the stop: written by its maker, and said when it cannot be.
  queue(3);
  EXPECT_EQ(qvvr_reports_kept().in_memory, 2u);
  EXPECT_NE(console.err().find("not cached ("), std::string::npos);
}

TEST_F(ReportJournal, AFailedDirectorySyncAfterTheWriteCountsAsWritten) {
  HandClock clock;
  ScopedClock scoped(clock);
  disk.no_dir_sync = true;
  service_down = true;
  // A report of its own file (the direct post), and one in the journal.
  quiet([] { transfer_json_qvvr_data("T1", 2, 0.5, 0.1, kWhen, 1, 0, ""); });
  EXPECT_EQ(qvvr_reports_kept().on_disk, 1u);
  EXPECT_NE(console.err().find("in place but not synced"), std::string::npos) << console.err();
  start_qvvr_report_worker();
  EXPECT_TRUE(queue_qvvr_report_kept("T1", 2, 0.5, 0.1, kWhen + 1, 1, 0, "wave", std::chrono::seconds(5)));
  EXPECT_EQ(qvvr_reports_kept().on_disk, 2u);
  EXPECT_TRUE(eventually([&] { return console.err().find("durability unknown") != std::string::npos; }));
  // Posted once each when the service is back, not again after a restart.
  service_down = false;
  clock.advance(std::chrono::minutes(1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return posted.size() >= 2;
  }));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(take_posted(), (std::vector<std::string>{report(0), report(1, "wave")}));
  EXPECT_TRUE(eventually([&] { return files().empty(); }));
}

TEST_F(ReportJournal, AReportWaitedForIsOnDiskWhenTheWaitSaysSo) {
  service_down = true;
  disk.fsync_ms = 300;
  start_qvvr_report_worker();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(queue_qvvr_report_kept("T1", 2, 0.5, 0.1, kWhen, 1, 0, "wave", std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(290));   // it waited for the fsync
  EXPECT_EQ(journal_puts(), 1u);
  // A bound shorter than the disk: false, and the report is written later.
  EXPECT_FALSE(queue_qvvr_report_kept("T1", 2, 0.5, 0.1, kWhen + 1, 1, 0, "wave", std::chrono::milliseconds(50)));
  EXPECT_TRUE(eventually([&] { return journal_puts() == 2; }));
  // A disk that refuses: false within the bound.
  disk.fsync_ms = 0;
  disk.full = true;
  EXPECT_FALSE(queue_qvvr_report_kept("T1", 2, 0.5, 0.1, kWhen + 2, 1, 0, "wave", std::chrono::seconds(5)));
  EXPECT_EQ(qvvr_reports_kept().in_memory, 1u);
  EXPECT_EQ(cached_qvvr_reports_snapshot().size(), 3u);
}

TEST_F(ReportJournal, EachTerminalsReportsGoInTheOrderMadeWhilePostersWorkInParallel) {
  // Posts that take a while, so several are under way at once.
  std::atomic<int> at_once{0};
  std::atomic<int> most{0};
  set_json_transport_for_test([&](const std::string&, const std::string&, const std::string& body,
                                  std::string& reply) -> long {
    const int now = ++at_once;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --at_once;
    std::lock_guard lk(mu);
    posted.push_back(body);
    reply = "{}";
    return 200;
  });
  start_qvvr_report_worker();
  const char* terminals[] = {"A1", "B2", "C3", "D4", "E5", "F6"};
  for (int i = 0; i < 10; ++i) {
    for (const char* t : terminals) queue_qvvr_report(t, 1, 0.5, 0.1, kWhen + i, 1, 0, "");
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return posted.size() == 60;
  }));
  EXPECT_EQ(most.load(), 4);   // the default number of posters
  std::map<std::string, std::vector<std::string>> by_terminal;
  for (const std::string& body : take_posted()) {
    const auto dev = body.find("\"devId\": \"");
    by_terminal[body.substr(dev + 10, 2)].push_back(body);
  }
  for (const char* t : terminals) {
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(build_qvvr_report(t, 1, 0.5, 0.1, kWhen + i, 1, 0, ""));
    EXPECT_EQ(by_terminal[t], expected) << t;
  }
}

TEST_F(ReportJournal, PostsUnderWayWhenAPauseBeginsDoNotLengthenIt) {
  HandClock clock;
  ScopedClock scoped(clock);
  service_down = true;
  start_qvvr_report_worker();
  for (const char* t : {"A1", "B2", "C3", "D4", "E5", "F6"}) queue_qvvr_report(t, 1, 0.5, 0.1, kWhen, 1, 0, "");
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(qvvr_cache().retry_in_ms(), 30000u);   // the first pause, however many posts were refused at once
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(wait_qvvr_reports_posted());
  EXPECT_EQ(qvvr_cache().retry_in_ms(), 60000u);
}

TEST_F(ReportJournal, TheJournalStaysBoundedWhileOneOldReportWaits) {
  // The first report's post hangs; thousands after it are delivered. The
  // file holding the waiting one must not keep every later file on disk.
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool hold = true;
  set_json_transport_for_test([&](const std::string&, const std::string&, const std::string& body,
                                  std::string& reply) -> long {
    if (body.find("\"KEEP\"") != std::string::npos) {
      std::unique_lock lk(hold_mu);
      hold_cv.wait(lk, [&] { return !hold; });
    }
    std::lock_guard lk(mu);
    posted.push_back(body);
    reply = "{}";
    return 200;
  });
  start_qvvr_report_worker();
  queue_qvvr_report("KEEP", 1, 0.5, 0.1, kWhen, 1, 0, std::string(2000, 'k'));
  const std::string wave(1000, 'w');
  for (int i = 0; i < 12000; ++i) {
    queue_qvvr_report("T" + std::to_string(i % 7), 1, 0.5, 0.1, kWhen + i, 1, 0, wave);
    if (i % 500 != 499) continue;
    // Kept under the bound: the reports go out about as fast as they come.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return posted.size() + 500 >= static_cast<std::size_t>(i) + 1;
    }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return posted.size() == 12000;
  }));
  // 12 000 reports of about 1.2 kB went through 14 MB of journal; what stays
  // is the waiting one, at most twice the live bytes plus two files' worth.
  EXPECT_TRUE(eventually([] {
    return qvvr_cache().journal_bytes() <= 2 * qvvr_cache().bytes() + 2 * kQvvrJournalFileBytes + kQvvrJournalFileBytes;
  })) << qvvr_cache().journal_bytes();
  EXPECT_LE(files().size(), 4u);
  {
    std::lock_guard lk(hold_mu);
    hold = false;
  }
  hold_cv.notify_all();
  ASSERT_TRUE(eventually([] { return qvvr_reports_cached() == 0; }));
  EXPECT_TRUE(eventually([&] { return files().empty(); }));
}

}  // namespace
