// Waveform file groups at the monitoring points: entering files, pairing a
// complete group with a recorded event by its .cfg trigger time, upload and
// report, and ageing stale groups into the backup directory.
#include "events/waveform_groups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/ledger_records.h"
#include "events/local_time.h"
#include "events/waveform_upload.h"
#include "ledger/web_client.h"
#include "support/waveform_fixture.h"
#include "support/fake_console.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using WaveformGroups = WaveformFixture;

TEST_F(WaveformGroups, FileNamesNameTheirPointBeforeTheFirstUnderscore) {
  ASSERT_TRUE(assign_qvvr_file_list("T1", 3, {"dir/DR3_20250807_193708.cfg", "DR3_20250807_193708.dat"}));
  EXPECT_FALSE(assign_qvvr_file_list("T1", 7, {"x.cfg"}));
  EXPECT_FALSE(assign_qvvr_file_list("T9", 3, {"x.cfg"}));
  struct Case {
    const char* name;
    bool entered;
  };
  const Case cases[] = {{"DR3_20250807_193708.cfg", true}, {"3_20250807.cfg", false},
                        {"DR_20250807.cfg", false},        {"DR320250807.cfg", false},
                        {"DR99999999999_1.cfg", false},    {"DR1_20250807_193708.cfg", false}};
  // Only the first name belongs to the group announced at point 3. The others differ in the part
  // before the first underscore or name a group never announced, and none is entered.
  for (const Case& c : cases) EXPECT_EQ(update_qvvr_file_download(receive(c.name, "x"), "T1"), c.entered) << c.name;
  const ledger_monitor m = point(1);
  ASSERT_EQ(m.qvvr_files.size(), 1u);
  EXPECT_EQ(m.qvvr_files[0].file_name, (std::list<std::string>{"DR3_20250807_193708.cfg", "DR3_20250807_193708.dat"}));
  // One of the two announced files has arrived, so the group is not yet downloaded.
  EXPECT_EQ(m.qvvr_files[0].file_download.size(), 1u);
  EXPECT_FALSE(m.qvvr_files[0].downloaded);
}

TEST_F(WaveformGroups, CompleteGroupIsPairedUploadedReportedAndRemoved) {
  // 2025-08-07 19:37:08.692 at UTC+8.
  const uint64_t when = 1754566628692;
  ASSERT_TRUE(record_qvvr_event("T1", 1, event_at(when - 1000)));
  // The .cfg trigger time below is 19:37:08.692, equal to when. This event lies 1 ms after it and
  // pairs; the one 1000 ms earlier does not.
  ASSERT_TRUE(record_qvvr_event("T1", 1, event_at(when + 1)));  // within 1 ms of the trigger
  ASSERT_TRUE(assign_qvvr_file_list("T1", 1, {"PQ1_a.CFG", "PQ1_a.DAT"}));
  // Each upload call takes the next entry as the wave path it returns; both files must return the
  // same one.
  upload_results = {"wp", "wp"};

  const std::string dat = receive("PQ1_a.DAT", "data");
  EXPECT_TRUE(update_qvvr_file_download(dat, "T1"));
  // A repeated receipt of the same file does not add a second entry to file_download.
  EXPECT_TRUE(update_qvvr_file_download(dat, "T1"));  // again: entered once
  EXPECT_EQ(point(0).qvvr_files[0].file_download.size(), 1u);
  EXPECT_TRUE(uploads.empty());
  const std::string cfg =
      receive("PQ1_a.CFG", cfg_text("07/08/2025,19:37:08.592000", "07/08/2025,19:37:08.692000"));
  EXPECT_TRUE(update_qvvr_file_download(cfg, "T1"));
  EXPECT_TRUE(uploads.empty());  // the upload worker's, never the decoder's
  upload_due();

  // Files go up in the order they arrived (.dat first), each under comtrade/ followed by its local
  // path.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0], std::make_pair(dat, "comtrade/" + dat));
  EXPECT_EQ(uploads[1], std::make_pair(cfg, "comtrade/" + cfg));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["wavePath"], "wp");
  // The reported start time is the paired event's time, when + 1 ms, not the .cfg trigger time.
  EXPECT_EQ(posted[0]["startTime"], "2025-08-07 19:37:08.693");
  EXPECT_EQ(posted[0]["CpuNo"], 1);
  EXPECT_EQ(posted[0]["eventType"], 1);
  // After the report, the local files, the group and its paired event are all removed; only the
  // unpaired earlier event stays.
  EXPECT_FALSE(fs::exists(dat));
  EXPECT_FALSE(fs::exists(cfg));
  const ledger_monitor m = point(0);
  EXPECT_TRUE(m.qvvr_files.empty());
  ASSERT_EQ(m.qvvr_events.size(), 1u);  // the paired event leaves the list
  EXPECT_EQ(m.qvvr_events[0].time, when - 1000);
}

TEST_F(WaveformGroups, GroupsThatDoNotPairOrUploadWaitForAgeing) {
  const uint64_t when = 1754566628692;
  // The event is 2 ms from the .cfg trigger time, beyond the 1 ms window, so the complete group
  // stays unpaired and is not uploaded.
  record_qvvr_event("T1", 1, event_at(when + 2));  // 2 ms away: no pair
  assign_qvvr_file_list("T1", 1, {"PQ1_b.cfg"});
  const std::string cfg = receive("PQ1_b.cfg", cfg_text("07/08/2025,19:37:08.592000", "07/08/2025,19:37:08.692000"));
  update_qvvr_file_download(cfg, "T1");
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(point(0).qvvr_files[0].downloaded);
  EXPECT_FALSE(point(0).qvvr_files[0].paired);

  // Paired, but the two files come back under different names.
  record_qvvr_event("T1", 3, event_at(when));
  assign_qvvr_file_list("T1", 3, {"PQ3_c.cfg", "PQ3_c.dat"});
  // The .dat returns one and the .cfg returns two, so the wave paths disagree. The report is
  // withheld, and the group stays paired, not uploading, and holding its event.
  upload_results = {"one", "two"};
  update_qvvr_file_download(receive("PQ3_c.dat", "d"), "T1");
  FakeConsoleSink console;
  update_qvvr_file_download(
      receive("PQ3_c.cfg", cfg_text("07/08/2025,19:37:08.592000", "07/08/2025,19:37:08.692000")), "T1");
  upload_due();
  EXPECT_NE(console.err().find("[SOEFileWeb] Mismatch wavepath: two vs one"),
            std::string::npos);
  EXPECT_TRUE(posted.empty());
  const ledger_monitor m = point(1);
  ASSERT_EQ(m.qvvr_files.size(), 1u);
  EXPECT_TRUE(m.qvvr_files[0].paired);
  EXPECT_FALSE(m.qvvr_files[0].uploading);
  EXPECT_EQ(m.qvvr_files[0].event.time, when);  // the group holds its event
  EXPECT_TRUE(m.qvvr_events.empty());
}

// Each group gets a pass count that only a new receipt resets; after ten passes without change,
// the 11th moves its files to data/comtrade_bak. A log line gives the reason, followed by one
// moved line per file that exists.
TEST_F(WaveformGroups, StaleGroupsGoToTheBackupOnThe11thPassSayingWhy) {
  const std::string bak = root.path() + "/data/comtrade_bak";
  // Files missing; complete without an event; complete with a .cfg that
  // names no trigger time.
  assign_qvvr_file_list("T1", 1, {"PQ1_s.cfg", "PQ1_s.dat"});
  assign_qvvr_file_list("T1", 3, {"PQ3_t.cfg"});
  assign_qvvr_file_list("T1", 3, {"PQ3_u.cfg"});
  const std::string dat = receive("PQ1_s.dat", "data");
  update_qvvr_file_download(dat, "T1");
  const std::string t = receive("PQ3_t.cfg", trigger_cfg());
  update_qvvr_file_download(t, "T1");
  FakeConsoleSink console;
  update_qvvr_file_download(receive("PQ3_u.cfg", cfg_text("garbage", "07/08/2025,19:37:08.692000")), "T1");
  for (int pass = 1; pass <= 10; ++pass) {
    // Receiving the .dat again restarts the count of the point 1 group, so it outlives the two
    // point 3 groups, which go on the 11th pass.
    if (pass == 10) update_qvvr_file_download(dat, "T1");  // resets its group's count
    check_and_backup_qvvr_files();
  }
  EXPECT_EQ(point(0).qvvr_files.size(), 1u);
  EXPECT_EQ(point(1).qvvr_files.size(), 2u);
  check_and_backup_qvvr_files();  // 11th pass
  EXPECT_EQ(point(1).qvvr_files.size(), 0u);
  EXPECT_EQ(point(0).qvvr_files.size(), 1u);
  for (int i = 0; i < 10; ++i) check_and_backup_qvvr_files();
  EXPECT_EQ(point(0).qvvr_files.size(), 0u);
  EXPECT_FALSE(fs::exists(dat));
  EXPECT_TRUE(fs::exists(bak + "/PQ1_s.dat"));
  const std::string out = console.out();
  for (const std::string& line :
       {"[Qvvr Timeout] dev=T1 -> move files to: " + bak + " (point 3: no event to pair with)\n  moved: " + t +
            " -> " + bak + "/PQ3_t.cfg\n",
        "[Qvvr Timeout] dev=T1 -> move files to: " + bak + " (point 3: no trigger time in its .cfg file)\n",
        "[Qvvr Timeout] dev=T1 -> move files to: " + bak + " (point 1: files missing, 1 of 2 received)\n  moved: " +
            dat + " -> " + bak + "/PQ1_s.dat\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(WaveformGroups, AgeingStopsWhenTheDataDirectoryCannotBeMade) {
  // A plain file named data blocks creation of data/comtrade_bak. Each pass logs the failure and
  // ages nothing out, so the group survives 12 passes.
  root.write("data", "a file where the directory should be");
  assign_qvvr_file_list("T1", 1, {"PQ1_s.cfg"});
  FakeConsoleSink console;
  for (int i = 0; i < 12; ++i) check_and_backup_qvvr_files();
  EXPECT_NE(console.err().find("创建 data 目录失败"), std::string::npos);
  EXPECT_EQ(point(0).qvvr_files.size(), 1u);
}

TEST_F(WaveformGroups, EventListKeepsTheNewestHundredPerPoint) {
  // 105 events go in; the oldest five are dropped, so the front is time 1005. Point 2 is not in
  // the ledger and refuses the event.
  for (uint64_t i = 0; i < kMaxQvvrEventsPerPoint + 5; ++i) record_qvvr_event("T1", 3, event_at(1000 + i));
  const ledger_monitor m = point(1);
  ASSERT_EQ(m.qvvr_events.size(), kMaxQvvrEventsPerPoint);
  EXPECT_EQ(m.qvvr_events.front().time, 1005u);
  EXPECT_TRUE(m.qvvr_events.front().used);
  EXPECT_TRUE(point(0).qvvr_events.empty());
  EXPECT_FALSE(record_qvvr_event("T1", 2, event_at(1)));
}

// Trace: wait, first and busy make 3 groups, and the hook adds 100 more. The cap then removes
// first, the oldest group that is neither paired nor uploading, to the backup. busy is removed
// once it is reported, leaving wait plus g1..g100, 101 groups.
TEST_F(WaveformGroups, CapsNeverEndAGroupThatIsPairedOrBeingUploaded) {
  const std::string later_cfg = cfg_text("07/08/2025,19:37:13.592000", "07/08/2025,19:37:13.692000");
  // Paired, its upload refused: it waits out its back-off.
  record_qvvr_event("T1", 3, event_at(kTrigger));
  assign_qvvr_file_list("T1", 3, {"PQ3_wait.cfg"});
  update_qvvr_file_download(receive("PQ3_wait.cfg", trigger_cfg()), "T1");
  upload_due();
  // The oldest group still waiting for its files.
  assign_qvvr_file_list("T1", 3, {"PQ3_first.cfg", "PQ3_first.dat"});
  const std::string first = receive("PQ3_first.dat", "data");
  update_qvvr_file_download(first, "T1");
  // Paired and due; while it is being uploaded, a burst of announcements
  // passes the cap.
  record_qvvr_event("T1", 3, event_at(kTrigger + 5000));
  assign_qvvr_file_list("T1", 3, {"PQ3_busy.cfg"});
  const std::string busy = receive("PQ3_busy.cfg", later_cfg);
  update_qvvr_file_download(busy, "T1");
  // The hook runs in place of the real upload. Only for busy does it announce cap-many groups
  // mid-upload and return a wave path; every other file gets no wave path, which counts as a
  // refusal.
  set_qvvr_uploader_for_test([&](const std::string& local, const std::string&, std::string& wavepath) {
    if (local != busy) return;  // the route still refuses the other
    for (std::size_t i = 1; i <= kMaxQvvrFileGroupsPerPoint; ++i)
      assign_qvvr_file_list("T1", 3, {"PQ3_g" + std::to_string(i) + ".cfg"});
    wavepath = "busy";
  });
  FakeConsoleSink console;
  upload_due();

  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["wavePath"], "busy");
  EXPECT_FALSE(fs::exists(busy));
  const ledger_monitor m = point(1);
  ASSERT_EQ(m.qvvr_files.size(), kMaxQvvrFileGroupsPerPoint + 1);
  EXPECT_EQ(m.qvvr_files.front().file_name, (std::list<std::string>{"PQ3_wait.cfg"}));
  EXPECT_TRUE(m.qvvr_files.front().paired);
  EXPECT_EQ(m.qvvr_files[1].file_name, (std::list<std::string>{"PQ3_g1.cfg"}));
  const std::string bak = root.path() + "/data/comtrade_bak";
  EXPECT_NE(console.out().find("[Qvvr Timeout] dev=T1 -> move files to: " + bak +
                               " (point 3: more than 100 groups waiting for their files at the point)\n"),
            std::string::npos)
      << console.out();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(bak + "/PQ3_first.dat"));
}

TEST_F(WaveformGroups, CfgTimesAreTheTwoLinesBeforeTheFileType) {
  int64_t start = 0, trigger = 0;
  // The two lines before the file-type line are start and trigger; a trailing carriage return is
  // tolerated. 07/08/2025 is day/month/year, so 19:37:08.592 on 7 August 2025 at UTC+8 is
  // 1754566628592 ms.
  const std::string a = receive("a.cfg", cfg_text("07/08/2025,19:37:08.592000", "07/08/2025,19:37:08.692000", " binary\r"));
  ASSERT_TRUE(extract_timestamp_from_cfg_file(a, start, trigger));
  EXPECT_EQ(trigger, 1754566628692);
  EXPECT_EQ(start, 1754566628592);
  // Without a file-type line the last two lines are used.
  const std::string b = receive("b.cfg", "x\n07/08/2025,19:37:08.000000\n07/08/2025,19:37:09.001000\n");
  ASSERT_TRUE(extract_timestamp_from_cfg_file(b, start, trigger));
  EXPECT_EQ(trigger, 1754566629001);
  const std::string c = receive("c.cfg", cfg_text("garbage", "07/08/2025,19:37:08.692000"));
  EXPECT_FALSE(extract_timestamp_from_cfg_file(c, start, trigger));
  FakeConsoleSink console;
  EXPECT_FALSE(extract_timestamp_from_cfg_file(root.path() + "/none.cfg", start, trigger));
  EXPECT_NE(console.err().find("File not found: "), std::string::npos);
  // The .cfg suffix is matched in any letter case; a name of only .cf is not a .cfg name.
  EXPECT_TRUE(is_cfg_file_name("x.CfG"));
  EXPECT_FALSE(is_cfg_file_name(".cf"));
}

TEST(LocalTime, DeviceTimesFollowTheZonesSummerTime) {
  // Central European time, with summer time from the last Sunday of March to the last Sunday of
  // October. The conversions use the local zone and its offset on that date.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2024-07-01 12:00:00 is summer time (UTC+2), 2024-01-15 12:00:00 winter (UTC+1).
  EXPECT_EQ(local_time_to_epoch(2024, 7, 1, 12, 0, 0), 1719828000);
  EXPECT_EQ(local_time_to_epoch(2024, 1, 15, 12, 0, 0), 1705316400);
  EXPECT_EQ(parse_datetime_to_epoch_ms("01/07/2024,12:00:00.250"), 1719828000250);
  EXPECT_EQ(parse_time_to_epoch("2024-07-01 12:00:00"), 1719828000);
  // Only the year-month-day hour:minute:second form with dashes is read; other forms give 0.
  EXPECT_EQ(parse_time_to_epoch("2024/07/01"), 0);
  // Years before 1970 or after 2100 give 0; the last millisecond of 2100 is still accepted.
  EXPECT_EQ(parse_datetime_to_epoch_ms("01/07/1969,12:00:00.250"), 0);
  EXPECT_EQ(parse_datetime_to_epoch_ms("01/01/0000,00:00:00.000"), 0);
  EXPECT_EQ(parse_datetime_to_epoch_ms("01/01/2101,00:00:00.000"), 0);
  EXPECT_EQ(parse_datetime_to_epoch_ms("31/12/2100,23:59:59.999"),
            int64_t{local_time_to_epoch(2100, 12, 31, 23, 59, 59)} * 1000 + 999);
  unsetenv("TZ");
  tzset();
}

// A complete but unpaired group is matched when a fitting event is recorded later. An event at
// another point, even with the exact trigger time, does not pair.
TEST_F(WaveformGroups, FilesCompleteBeforeTheirEventPairWhenItComes) {
  upload_results = {"wp", "wp"};
  assign_qvvr_file_list("T1", 3, {"PQ3_e.cfg", "PQ3_e.dat"});
  const std::string dat = receive("PQ3_e.dat", "d");
  const std::string cfg = receive("PQ3_e.cfg", trigger_cfg());
  update_qvvr_file_download(dat, "T1");
  update_qvvr_file_download(cfg, "T1");
  EXPECT_TRUE(point(1).qvvr_files[0].downloaded);
  EXPECT_TRUE(uploads.empty());

  record_qvvr_event("T1", 1, event_at(kTrigger));  // another point: no pair
  EXPECT_TRUE(uploads.empty());
  record_qvvr_event("T1", 3, event_at(kTrigger + 1));
  upload_due();
  EXPECT_EQ(uploads.size(), 2u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["wavePath"], "wp");
  EXPECT_EQ(posted[0]["CpuNo"], 3);
  EXPECT_TRUE(point(1).qvvr_files.empty());
  EXPECT_TRUE(point(1).qvvr_events.empty());
  EXPECT_FALSE(fs::exists(dat));
  EXPECT_FALSE(fs::exists(cfg));
}

// Names that carry no point before the first underscore are matched by trigger time to an event at
// any point of the terminal. The report uses the event's point 1, and the group leaves the list of
// point 3, where it was announced.
TEST_F(WaveformGroups, NamesWithoutPointNumberTakeThePointOfTheirEvent) {
  // Either order: the event first (point 1), or the files first.
  for (const bool event_first : {true, false}) {
    upload_results = {"wp", "wp"};
    uploads.clear();
    posted.clear();
    assign_qvvr_file_list("T1", 3, {"20250807_193708_1.CFG", "20250807_193708_1.DAT"});
    if (event_first) record_qvvr_event("T1", 1, event_at(kTrigger));
    const std::string dat = receive("20250807_193708_1.DAT", "d");
    const std::string cfg = receive("20250807_193708_1.CFG", trigger_cfg());
    EXPECT_TRUE(update_qvvr_file_download(dat, "T1"));
    EXPECT_TRUE(update_qvvr_file_download(cfg, "T1"));
    if (!event_first) record_qvvr_event("T1", 1, event_at(kTrigger));
    upload_due();
    EXPECT_EQ(uploads.size(), 2u) << event_first;
    ASSERT_EQ(posted.size(), 1u) << event_first;
    EXPECT_EQ(posted[0]["CpuNo"], 1) << event_first;
    EXPECT_FALSE(fs::exists(dat));
    EXPECT_TRUE(point(0).qvvr_events.empty());
    EXPECT_TRUE(point(1).qvvr_files.empty());
  }
}

// Received files that match no announced group are refused, yet are still aged. After
// kQvvrGroupMaxPasses passes they remain; the next pass moves them with point ? as the reason.
TEST_F(WaveformGroups, AFileOfNoGroupAgesIntoTheBackupWithALine) {
  const std::string lone = receive("20250807_000000_9.CFG", "x");
  const std::string other = receive("PQ1_none.cfg", "x");
  EXPECT_FALSE(update_qvvr_file_download(lone, "T1"));
  EXPECT_FALSE(update_qvvr_file_download(other, "T1"));
  FakeConsoleSink console;
  for (int i = 0; i < kQvvrGroupMaxPasses; ++i) check_and_backup_qvvr_files();
  EXPECT_TRUE(fs::exists(lone));
  check_and_backup_qvvr_files();
  const std::string out = console.out();
  EXPECT_NE(out.find("[Qvvr Timeout] dev=T1 -> move files to: " + root.path() +
                     "/data/comtrade_bak (point ?: file of no group)\n  moved: " + lone),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(lone));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(root.path() + "/data/comtrade_bak/20250807_000000_9.CFG"));
  EXPECT_TRUE(fs::exists(root.path() + "/data/comtrade_bak/PQ1_none.cfg"));
}

TEST_F(WaveformGroups, AFailedUploadIsTriedAgainWithABackOffAndTheFilesAreKept) {
  StepClock clock;
  ScopedClock use(clock);
  record_qvvr_event("T1", 1, event_at(kTrigger));
  assign_qvvr_file_list("T1", 1, {"PQ1_r.cfg"});
  const std::string cfg = receive("PQ1_r.cfg", trigger_cfg());
  testing::internal::CaptureStderr();
  update_qvvr_file_download(cfg, "T1");
  upload_due();  // first attempt: no answer
  // A failed attempt is retried once straight away, so each attempt makes two upload calls.
  EXPECT_EQ(uploads.size(), 2u);  // the attempt and its immediate retry
  EXPECT_TRUE(posted.empty());

  // Waits before each further attempt: 30 s doubling, at most 10 min.
  for (const uint64_t wait_s : {30, 60, 120, 240, 480, 600, 600}) {
    uploads.clear();
    EXPECT_EQ(next_waveform_upload_ms(), clock.ms + wait_s * 1000) << wait_s;  // the worker sleeps till then
    clock.ms += wait_s * 1000 - 1;
    EXPECT_FALSE(run_due_waveform_upload()) << wait_s;
    // Ageing passes leave a group whose upload is pending alone.
    for (int i = 0; i < 3; ++i) check_and_backup_qvvr_files();
    clock.ms += 1;
    EXPECT_TRUE(run_due_waveform_upload()) << wait_s;
    EXPECT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(fs::exists(cfg));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Eight failures so far: the first attempt plus the seven timed ones.
  EXPECT_NE(err.find("(PQ1_r.cfg) failed 8 time(s); files kept, next try in 600 s"), std::string::npos) << err;

  upload_results = {"wp"};
  clock.ms += 600000;
  EXPECT_TRUE(run_due_waveform_upload());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["wavePath"], "wp");
  EXPECT_FALSE(fs::exists(cfg));
  EXPECT_TRUE(point(0).qvvr_files.empty());
  EXPECT_FALSE(run_due_waveform_upload());
  // Once the group is reported nothing is left to upload, so no next time is given.
  EXPECT_EQ(next_waveform_upload_ms(), std::nullopt);
}

TEST_F(WaveformGroups, APendingUploadGoesToTheBackupAfterSevenDays) {
  StepClock clock;
  ScopedClock use(clock);
  record_qvvr_event("T1", 1, event_at(kTrigger));
  assign_qvvr_file_list("T1", 1, {"PQ1_w.cfg"});
  const std::string cfg = receive("PQ1_w.cfg", trigger_cfg());
  FakeConsoleSink console;
  update_qvvr_file_download(cfg, "T1");
  upload_due();  // refused
  // At exactly kQvvrUploadMaxPendingMs (168 h) the pending group is kept; 1 ms later it goes. Only
  // one attempt is counted, because no timed attempt ran in between.
  clock.ms += kQvvrUploadMaxPendingMs;
  check_and_backup_qvvr_files();
  EXPECT_EQ(point(0).qvvr_files.size(), 1u);
  clock.ms += 1;
  check_and_backup_qvvr_files();
  EXPECT_NE(console.out().find("[Qvvr Timeout] dev=T1 -> move files to: " + root.path() +
                               "/data/comtrade_bak (point 1: upload failing for 168 h, 1 attempt(s))"),
            std::string::npos)
      << console.out();
  EXPECT_TRUE(point(0).qvvr_files.empty());
  EXPECT_TRUE(fs::exists(root.path() + "/data/comtrade_bak/PQ1_w.cfg"));
}

// Two refused groups with 600 MiB .dat files total 1200 MiB, over the 1073741824-byte (1 GiB)
// budget. The oldest, b0, goes to the backup, while b1 and its file stay.
TEST_F(WaveformGroups, WaitingUploadsPastTheirBudgetGiveUpTheOldestGroup) {
  StepClock clock;
  ScopedClock use(clock);
  // Two paired groups whose uploads are refused, 600 MiB each (sparse).
  std::vector<std::string> dats;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "PQ1_b" + std::to_string(i);
    record_qvvr_event("T1", 1, event_at(kTrigger + static_cast<uint64_t>(i) * 1000));
    assign_qvvr_file_list("T1", 1, {name + ".cfg", name + ".dat"});
    dats.push_back(receive(name + ".dat", "d"));
    fs::resize_file(dats.back(), std::uintmax_t{600} << 20);
    update_qvvr_file_download(dats.back(), "T1");
    // The trigger seconds 08 and 09 are 1000 ms apart, matching the two events, so each group
    // pairs with its own event.
    const std::string trigger = "07/08/2025,19:37:0" + std::to_string(8 + i) + ".692000";
    update_qvvr_file_download(receive(name + ".cfg", cfg_text("07/08/2025,19:37:08.592000", trigger)), "T1");
    clock.ms += 1000;
  }
  upload_due();
  FakeConsoleSink console;
  check_and_backup_qvvr_files();
  const ledger_monitor m = point(0);
  ASSERT_EQ(m.qvvr_files.size(), 1u);
  EXPECT_EQ(m.qvvr_files[0].file_name.front(), "PQ1_b1.cfg");
  EXPECT_NE(console.out().find("(point 1: waiting uploads over 1073741824 bytes, the oldest goes)\n  moved: " +
                               dats[0]),
            std::string::npos)
      << console.out();
  EXPECT_TRUE(fs::exists(dats[1]));
}

TEST_F(WaveformGroups, AGbkFileNameGoesUpUnderItsUtf8Name) {
  upload_results = {"wp"};
  // "PQ1_录波.cfg" with the two characters in GBK.
  const std::string gbk = "PQ1_\xC2\xBC\xB2\xA8.cfg";
  record_qvvr_event("T1", 1, event_at(kTrigger));
  assign_qvvr_file_list("T1", 1, {gbk});
  const std::string cfg = receive(gbk, trigger_cfg());
  update_qvvr_file_download(cfg, "T1");
  upload_due();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].first, cfg);
  // Locally the file keeps its GBK bytes under wave/mac/. The remote name is the same path after
  // comtrade/ with those characters in UTF-8.
  EXPECT_EQ(uploads[0].second, "comtrade/" + root.path() + "/wave/mac/PQ1_\xE5\xBD\x95\xE6\xB3\xA2.cfg");
}

}  // namespace
