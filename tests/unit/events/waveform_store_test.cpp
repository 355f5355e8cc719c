// Waveform groups across a restart: what pairing needs is kept in records
// under dat/waveform and taken back at start; what cannot be taken back goes
// to the backup saying why.
#include "events/waveform_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/file_ops.h"
#include "events/event_report_queue.h"
#include "events/waveform_groups.h"
#include "ledger/web_client.h"
#include "support/fake_console.h"
#include "support/waveform_fixture.h"

namespace fs = std::filesystem;

namespace {

class WaveformRestart : public WaveformFixture {
 protected:
  // A new process: the ledger loaded afresh (no events, no groups), then
  // what the earlier one kept taken back.
  void restart() {
    settle_waveform_records();
    {
      std::lock_guard lk(ledgermtx);
      for (ledger_monitor& m : terminal_devlist[0].line) {
        m.qvvr_events.clear();
        m.qvvr_files.clear();
      }
    }
    restore_waveform_groups(root.path() + "/wave");
  }
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    const fs::path dir = fs::path(root.path()) / "dat/waveform";
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(WaveformRestart, WhatPairingNeedsIsTakenBackAndTheGroupIsReportedWithItsWavePath) {
  // "PQ1_录波" with the two characters in GBK, as terminals name files.
  const std::string base = "PQ1_\xC2\xBC\xB2\xA8";
  struct Case {
    const char* what;
    std::function<void()> before;  // up to the restart
    std::function<void()> after;   // what comes after it
  };
  const auto event = [] { record_qvvr_event("T1", 1, event_at(kTrigger)); };
  const auto files = [&] {
    assign_qvvr_file_list("T1", 1, {base + ".cfg", base + ".dat"});
    update_qvvr_file_download(receive(base + ".cfg", trigger_cfg()), "T1");
    update_qvvr_file_download(receive(base + ".dat", "data"), "T1");
  };
  const Case cases[] = {
      {"paired, its upload refused",
       [&] {
         event();
         files();
         upload_due();
         EXPECT_EQ(uploads.size(), 2u);  // the attempt and its retry
       },
       [] {}},
      {"an event waiting for its files", event, files},
      {"files waiting for their event", files, event},
  };
  for (const Case& c : cases) {
    uploads.clear();
    posted.clear();
    c.before();
    EXPECT_TRUE(posted.empty()) << c.what;
    restart();
    c.after();
    upload_results = {"wp", "wp"};
    upload_due();
    ASSERT_EQ(posted.size(), 1u) << c.what;
    EXPECT_EQ(posted[0]["wavePath"], "wp") << c.what;
    EXPECT_EQ(posted[0]["startTime"], "2025-08-07 19:37:08.692") << c.what;
    EXPECT_EQ(posted[0]["duration"], 0.5) << c.what;
    EXPECT_EQ(posted[0]["phase"], 2) << c.what;
    ASSERT_GE(uploads.size(), 2u) << c.what;
    EXPECT_EQ(uploads[uploads.size() - 2].first, root.path() + "/wave/mac/" + base + ".cfg") << c.what;
    EXPECT_FALSE(fs::exists(root.path() + "/wave/mac/" + base + ".dat")) << c.what;
    EXPECT_TRUE(point(0).qvvr_files.empty()) << c.what;
    settle_waveform_records();
    EXPECT_EQ(records(), std::vector<std::string>{}) << c.what;
  }
}

// Files an earlier release left in wave/ without a group record: a group
// whose .cfg names the event of a cached report (no wave path yet) is
// paired with it, uploaded and reported with its wave path; files whose
// event has no cached report stay files of no group.
TEST_F(WaveformRestart, FilesLeftWithoutARecordArePairedWithTheCachedReportOfTheirEvent) {
  forget_cached_qvvr_reports_for_test();
  {
    std::lock_guard lk(ledgermtx);
    terminal_devlist[0].addr_str = "mac";
  }
  const auto answer = [this](long status) {
    set_json_transport_for_test([this, status](const std::string&, const std::string&, const std::string& body,
                                               std::string& reply) -> long {
      if (status == 0) return 0;
      posted.push_back(nlohmann::json::parse(body));
      reply = "{}";
      return status;
    });
  };
  answer(0);  // the plain report waits in the offline cache
  queue_qvvr_report("T1", 3, 0.25, 0.5, static_cast<int64_t>(kTrigger), 1, 2, "");
  answer(200);
  ASSERT_EQ(qvvr_reports_cached(), 1u);
  const std::string cfg = receive("PQ3_old.cfg", trigger_cfg());
  const std::string dat = receive("PQ3_old.dat", "data");
  const std::string other =
      receive("PQ1_other.cfg", cfg_text("07/08/2025,19:40:00.000000", "07/08/2025,19:40:00.100000"));

  restart();
  upload_results = {"wp", "wp"};
  upload_due();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].first, cfg);
  EXPECT_EQ(uploads[1].first, dat);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["wavePath"], "wp");
  EXPECT_EQ(posted[0]["CpuNo"], 3);
  EXPECT_EQ(posted[0]["startTime"], "2025-08-07 19:37:08.692");
  EXPECT_EQ(posted[0]["duration"], 0.5);
  EXPECT_EQ(qvvr_reports_cached(), 0u);  // the report with the wave path took the plain one's place
  EXPECT_FALSE(fs::exists(cfg));
  EXPECT_FALSE(fs::exists(dat));
  EXPECT_TRUE(fs::exists(other));  // ages into the backup as a file of no group
  settle_waveform_records();
  EXPECT_EQ(records(), std::vector<std::string>{});
  forget_cached_qvvr_reports_for_test();
}

TEST_F(WaveformRestart, WhatCannotBeTakenBackGoesToTheBackupSayingWhy) {
  const std::string bak = root.path() + "/data/comtrade_bak";
  // A group whose .dat went missing, one of a terminal no longer in the
  // ledger, a file no record claims, a record that does not read, and a
  // writer's temporary.
  record_qvvr_event("T1", 1, event_at(kTrigger));
  assign_qvvr_file_list("T1", 1, {"PQ1_a.cfg", "PQ1_a.dat"});
  update_qvvr_file_download(receive("PQ1_a.cfg", trigger_cfg()), "T1");
  update_qvvr_file_download(receive("PQ1_a.dat", "data"), "T1");
  record_qvvr_event("T1", 3, event_at(kTrigger + 7000));
  assign_qvvr_file_list("T1", 3, {"PQ3_b.cfg"});
  update_qvvr_file_download(receive("PQ3_b.cfg", cfg_text("07/08/2025,19:37:15.592000", "07/08/2025,19:37:15.692000")),
                            "T1");
  settle_waveform_records();
  fs::remove(root.path() + "/wave/mac/PQ1_a.dat");
  const std::string lone = receive("PQ1_lone.cfg", "x");
  root.write("dat/waveform/bad.json", "{not a record");
  root.write("dat/waveform/group-1-2-3.json.tmp.999999.0", "{}");
  {
    std::lock_guard lk(ledgermtx);
    terminal_devlist[0].line.pop_back();  // point 3 left the ledger
  }

  FakeConsoleSink console;
  restart();
  EXPECT_TRUE(point(0).qvvr_files.empty());
  EXPECT_EQ(records(), std::vector<std::string>{"group-1-2-3.json.tmp.999999.0"});  // skipped, not read
  const std::string out = console.out();
  for (const std::string& line :
       {"[Qvvr Timeout] dev=T1 -> move files to: " + bak + " (point 1: files missing, 1 of 2 received)\n  moved: " +
            root.path() + "/wave/mac/PQ1_a.cfg -> " + bak + "/PQ1_a.cfg\n",
        "[Qvvr Timeout] dev=T1 -> move files to: " + bak + " (point 3: terminal or point no longer in the ledger)\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Set aside, never deleted.
  EXPECT_NE(console.err().find("/dat/waveform/bad.json is no waveform record: moved aside to " + root.path() +
                               "/dat/waveform_bad/bad.json"),
            std::string::npos)
      << console.err();
  std::ifstream aside(root.path() + "/dat/waveform_bad/bad.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "{not a record");
  EXPECT_TRUE(fs::exists(bak + "/PQ3_b.cfg"));

  // The file no record claims ages out like any file of no group.
  for (int i = 0; i <= kQvvrGroupMaxPasses; ++i) check_and_backup_qvvr_files();
  EXPECT_NE(console.out().find("(point ?: file of no group)\n  moved: " + lone), std::string::npos);
  EXPECT_TRUE(fs::exists(bak + "/PQ1_lone.cfg"));
}

// Through the file seam: a damaged record whose move aside fails stays
// where it is, named, and is not taken back; it is never deleted.
TEST_F(WaveformRestart, ADamagedRecordThatCannotBeMovedAsideStaysWhereItIs) {
  struct NoRename : FileOps {
    int rename(const char*, const char*) override {
      errno = EXDEV;
      return -1;
    }
  } ops;
  root.write("dat/waveform/bad.json", "{not a record");
  FakeConsoleSink console;
  set_process_file_ops(&ops);
  restart();
  set_process_file_ops(nullptr);
  EXPECT_EQ(records(), std::vector<std::string>{"bad.json"});
  EXPECT_TRUE(point(0).qvvr_files.empty());
  EXPECT_NE(console.err().find("/dat/waveform/bad.json is no waveform record and cannot be moved aside to " +
                               root.path() + "/dat/waveform_bad/bad.json: " + std::strerror(EXDEV) +
                               "; left where it is, not taken back"),
            std::string::npos)
      << console.err();
}

}  // namespace
