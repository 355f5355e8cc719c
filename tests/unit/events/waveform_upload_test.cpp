// The upload of paired waveform groups: the "uploading" mark on every way
// out of an attempt, the worker going on after an exception, a bounded stop
// whatever the upload does, and the route coming back.
#include "events/waveform_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "core/file_ops.h"
#include "events/event_cache_files.h"
#include "events/event_journal.h"
#include "events/event_report_queue.h"
#include "events/waveform_groups.h"
#include "ledger/web_client.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/waveform_fixture.h"

namespace fs = std::filesystem;

namespace {

class WaveformUpload : public WaveformFixture {
 protected:
  void TearDown() override {
    stop_waveform_upload_worker(std::chrono::seconds(2));
    WaveformFixture::TearDown();
  }
  // A complete group of `names` at point 1, paired with an event `offset_s`
  // seconds after kTrigger; the local paths of its files.
  std::vector<std::string> paired_group(const std::vector<std::string>& names, int offset_s) {
    const std::string trigger = "07/08/2025,19:37:" + std::to_string(10 + offset_s) + ".692000";
    record_qvvr_event("T1", 1, event_at(kTrigger + 2000 + static_cast<uint64_t>(offset_s) * 1000));
    assign_qvvr_file_list("T1", 1, names);
    std::vector<std::string> paths;
    for (const std::string& n : names) {
      paths.push_back(receive(n, n.ends_with(".cfg") ? cfg_text("07/08/2025,19:37:08.592000", trigger) : "data"));
      update_qvvr_file_download(paths.back(), "T1");
    }
    return paths;
  }
  static std::optional<qvvr_file> group_of(const std::string& first_file) {
    for (const qvvr_file& g : point(0).qvvr_files)
      if (!g.file_download.empty() && g.file_download.front() == first_file) return g;
    return std::nullopt;
  }
  // Polls `done` for up to 10 s.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

TEST_F(WaveformUpload, TheUploadingMarkIsClearedOnEveryWayOutOfAnAttempt) {
  StepClock clock;
  ScopedClock use(clock);
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::function<void(const std::string& local, std::string& wavepath)> answer;
    bool throws;
  };
  const Case cases[] = {
      {"no answer", {"PQ1_n.cfg"}, [](const std::string&, std::string&) {}, false},
      {"two names for one group", {"PQ1_m.cfg", "PQ1_m.dat"},
       [](const std::string& local, std::string& wp) { wp = local.ends_with(".cfg") ? "one" : "two"; }, false},
      {"an exception", {"PQ1_e.cfg"},
       [](const std::string&, std::string&) { throw std::runtime_error("disk gone"); }, true},
      {"out of memory", {"PQ1_o.cfg"}, [](const std::string&, std::string&) { throw std::bad_alloc(); }, true},
  };
  FakeConsoleSink console;
  int offset = 0;
  for (const Case& c : cases) {
    const std::vector<std::string> files = paired_group(c.names, offset++);
    set_qvvr_uploader_for_test(
        [&](const std::string& local, const std::string&, std::string& wavepath) { c.answer(local, wavepath); });
    if (c.throws) {
      EXPECT_ANY_THROW(run_due_waveform_upload()) << c.what;
    } else {
      EXPECT_TRUE(run_due_waveform_upload()) << c.what;
    }
    const auto g = group_of(files.front());
    ASSERT_TRUE(g) << c.what;
    EXPECT_TRUE(g->paired) << c.what;
    EXPECT_FALSE(g->uploading) << c.what;
    EXPECT_EQ(g->upload_failures, 1) << c.what;
    EXPECT_EQ(g->next_upload_ms, clock.ms + kQvvrUploadFirstRetryMs) << c.what;
    for (const std::string& f : files) EXPECT_TRUE(fs::exists(f)) << c.what;
  }
  EXPECT_TRUE(posted.empty());
}

TEST_F(WaveformUpload, TheWorkerGoesOnAfterAnException) {
  StepClock clock;
  ScopedClock use(clock);
  std::atomic<int> calls{0};
  set_qvvr_uploader_for_test([&](const std::string&, const std::string&, std::string& wavepath) {
    if (calls++ == 0) throw std::bad_alloc();
    wavepath = "wp";
  });
  FakeConsoleSink console;
  start_waveform_upload_worker();
  const std::vector<std::string> files = paired_group({"PQ1_x.cfg"}, 0);
  ASSERT_TRUE(eventually([&] {
    const auto g = group_of(files.front());
    return g && g->upload_failures == 1 && !g->uploading;
  }));
  // The group is marked while the exception unwinds; the worker tells it
  // once it has caught it.
  EXPECT_TRUE(eventually([&] {
    return console.err().find("[waveform upload] caught: std::bad_alloc; the worker goes on\n") != std::string::npos;
  })) << console.err();
  clock.ms += kQvvrUploadFirstRetryMs;
  wake_waveform_upload_worker();
  ASSERT_TRUE(eventually([&] { return point(0).qvvr_files.empty(); }));
  stop_waveform_upload_worker(std::chrono::seconds(2));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["wavePath"], "wp");
  EXPECT_FALSE(fs::exists(files.front()));
}

TEST_F(WaveformUpload, AStopKeepsItsBoundWhateverTheUploadDoesAndWhatIsLeftBehindTouchesNothing) {
  FakeConsoleSink console;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, returned = false;
  set_qvvr_uploader_for_test([&](const std::string&, const std::string&, std::string& wavepath) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });  // an upload route that hangs
    wavepath = "late";
    returned = true;
    cv.notify_all();
  });
  start_waveform_upload_worker();
  const std::vector<std::string> files = paired_group({"PQ1_h.cfg"}, 0);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  const auto began = std::chrono::steady_clock::now();
  stop_waveform_upload_worker(std::chrono::milliseconds(400));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::milliseconds(900));
  EXPECT_NE(console.err().find("1 upload(s) still under way after 200 ms left behind; their groups are kept for the "
                               "next start"),
            std::string::npos)
      << console.err();
  // The record a restart needs was on disk before the upload began.
  EXPECT_EQ(fs::directory_iterator(root.path() + "/dat/waveform") != fs::directory_iterator(), true);

  {
    std::unique_lock lk(mu);
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return returned; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The thread left behind neither reported nor changed the ledger.
  EXPECT_TRUE(posted.empty());
  const auto g = group_of(files.front());
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->uploading);
  EXPECT_TRUE(fs::exists(files.front()));
}

// Http.UploadWorkers uploads at once: three groups whose route answers only
// once all three are under way are all uploaded, each file once; a stop
// cancels every upload under way within its bound.
TEST_F(WaveformUpload, UploadWorkersUploadThatManyGroupsAtOnceEachOnce) {
  ScopedOverride<int> workers(UPLOAD_WORKERS, 3);
  std::mutex posted_mu;  // the workers report at once
  set_json_transport_for_test([&](const std::string&, const std::string&, const std::string& body,
                                  std::string& reply) -> long {
    std::lock_guard lk(posted_mu);
    posted.push_back(nlohmann::json::parse(body));
    reply = "{}";
    return 200;
  });
  std::mutex mu;
  std::condition_variable cv;
  int under_way = 0;
  int most = 0;
  std::vector<std::string> sent;
  set_qvvr_uploader_for_test([&](const std::string& local, const std::string&, std::string& wavepath) {
    std::unique_lock lk(mu);
    sent.push_back(local);
    most = std::max(most, ++under_way);
    cv.notify_all();
    // The route answers once three uploads are under way at once.
    if (cv.wait_for(lk, std::chrono::seconds(10), [&] { return most >= 3; }))
      wavepath = fs::path(local).stem().string();
    --under_way;
  });
  start_waveform_upload_worker();
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(paired_group({"PQ1_p" + std::to_string(i) + ".cfg"}, i).front());
  ASSERT_TRUE(eventually([&] { return point(0).qvvr_files.empty(); }));
  stop_waveform_upload_worker(std::chrono::seconds(2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(most, 3);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, files);  // each once
  }
  ASSERT_EQ(posted.size(), 3u);
  for (const auto& report : posted) EXPECT_EQ(report["wavePath"].get<std::string>().rfind("PQ1_p", 0), 0u);
}

TEST_F(WaveformUpload, OneSuccessSendsTheGroupsWaitingOutABackOffAtOnce) {
  StepClock clock;
  ScopedClock use(clock);
  const std::vector<std::string> first = paired_group({"PQ1_1.cfg"}, 0);
  upload_due();  // the route refuses
  clock.ms += 10000;
  const std::vector<std::string> second = paired_group({"PQ1_2.cfg"}, 1);
  upload_due();
  EXPECT_EQ(next_waveform_upload_ms(), clock.ms - 10000 + kQvvrUploadFirstRetryMs);
  clock.ms += kQvvrUploadFirstRetryMs - 10000;  // the first one's retry; the second's is 10 s later
  upload_results = {"one", "two"};
  upload_due();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["wavePath"], "one");
  EXPECT_EQ(posted[1]["wavePath"], "two");
  EXPECT_TRUE(point(0).qvvr_files.empty());
}

// A disk whose fsync takes a while, or that refuses every write.
class SlowOrFullDisk : public FileOps {
 public:
  std::atomic<bool> full{false};
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return FileOps::write(fd, data, size);
  }
  int fsync(int fd) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return FileOps::fsync(fd);
  }
};

TEST_F(WaveformUpload, TheGroupsFilesGoOnlyOnceTheReportWithItsWavePathIsOnDisk) {
  FakeConsoleSink console;
  SlowOrFullDisk disk;
  set_process_file_ops(&disk);
  // The service takes no report, so what is on disk stays there to be seen.
  set_json_transport_for_test([](const std::string&, const std::string&, const std::string&, std::string&) {
    return 0L;
  });
  start_qvvr_report_worker();
  struct Case {
    bool full;
    const char* wave;
    bool files_go;
  } cases[] = {{true, "kept-back", false}, {false, "on-disk", true}};
  int offset = 0;
  for (const Case& c : cases) {
    disk.full = c.full;
    const std::vector<std::string> paths = paired_group({"PQ1_" + std::to_string(offset) + ".cfg"}, offset);
    upload_results = {c.wave};
    upload_due();
    // As upload_due returns: the files are gone only if the journal on disk
    // holds the report already.
    std::vector<std::string> problems;
    bool in_journal = false;
    for (const auto& f : read_qvvr_journals(root.path() + "/dat/qvvr/", qvvr_cache_owner(), problems)) {
      for (const auto& r : f.content.records) in_journal = in_journal || r.text.find(c.wave) != std::string::npos;
    }
    EXPECT_EQ(fs::exists(paths.front()), !c.files_go) << c.wave;
    EXPECT_EQ(in_journal, c.files_go) << c.wave;
    ++offset;
  }
  stop_qvvr_report_worker(std::chrono::seconds(2));
  post_queued_qvvr_reports_on_caller_for_test();
  set_process_file_ops(nullptr);
}

}  // namespace
