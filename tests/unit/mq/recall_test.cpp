/*
 * Tests the recall command from text to disk. Get_Recall_Time_Char cuts a span into hourly slices.
 * recall_json_handle checks a JSON command and queues one piece per point and slice into
 * g_StatisticLackList, under g_StatisticLackList_list_mutex. create_recall_xml drains that list
 * into per-point XML files, which parse_recall_xml reads back and DeletcRecallXml ages out. The
 * fixtures rebuild terminal_devlist and empty the list around each test, and override
 * g_front_seg_index and subdir for its scope. The cases pin the limits: 10000 requests per
 * command, 100000 queued pieces with the oldest dropped, and 300 entries read per file.
 */
#include "mq/commands/recall.h"

#include "events/recall.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/file_ops.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Formats epoch seconds as local wall-clock text in the layout the commands use, so slice bounds
// can be compared as plain strings; localtime_r is the reentrant form, and the 19-character result
// fits in buf.
std::string local(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Runs the cutter on two texts and turns each slice back into text; an empty result means no
// slices were produced.
std::vector<std::pair<std::string, std::string>> slices(const std::string& start, const std::string& end) {
  std::vector<RecallInfo> list;
  Get_Recall_Time_Char(start, end, list);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : list) out.emplace_back(local(s.starttime), local(s.endtime));
  return out;
}

// Full hours end at :59:59 and the last piece ends at the given end; for 00:00:00 to 02:30:00 that
// gives three pieces.
TEST(RecallCutting, OneHourPiecesWithInclusiveEnds) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(slices("2025-08-07 00:00:00", "2025-08-07 02:30:00"),
            (P{{"2025-08-07 00:00:00", "2025-08-07 00:59:59"},
               {"2025-08-07 01:00:00", "2025-08-07 01:59:59"},
               {"2025-08-07 02:00:00", "2025-08-07 02:30:00"}}));
  // An end that falls exactly on an hour still yields a final piece whose start equals its end,
  // here 01:00:00 to 01:00:00.
  EXPECT_EQ(slices("2025-08-07 00:00:00", "2025-08-07 01:00:00"),
            (P{{"2025-08-07 00:00:00", "2025-08-07 00:59:59"}, {"2025-08-07 01:00:00", "2025-08-07 01:00:00"}}));
  EXPECT_EQ(slices("2025-08-07 00:00:00", "2025-08-07 00:00:01"),
            (P{{"2025-08-07 00:00:00", "2025-08-07 00:00:01"}}));
  // A start equal to the end yields nothing, as do reversed bounds and a start that is not a time.
  EXPECT_TRUE(slices("2025-08-07 01:00:00", "2025-08-07 01:00:00").empty());
  EXPECT_TRUE(slices("2025-08-07 02:00:00", "2025-08-07 01:00:00").empty());
  EXPECT_TRUE(slices("yesterday", "2025-08-07 01:00:00").empty());
}

// The ledger holds two terminals. T1 is process "1" with M1 and M2; T2 is process "2" with M3 and
// an empty id, which is never queued. Index 0 therefore covers M1, M2 and M3, while index 2 covers
// only M3.
class RecallIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    terminal_devlist.clear();
    terminal_devlist.push_back(terminal("T1", "1", {"M1", "M2"}));
    terminal_devlist.push_back(terminal("T2", "2", {"M3", ""}));
  }
  void TearDown() override {
    clear();
    terminal_devlist.clear();
  }
  ScopedOverride<int> index_{g_front_seg_index, 0};
  // Takes the list's mutex because in the IntakeDuringFsync test the list is touched by another
  // thread.
  static void clear() {
    std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
    g_StatisticLackList.clear();
  }
  static terminal_dev terminal(const std::string& id, const std::string& proc, std::vector<std::string> points) {
    terminal_dev t;
    t.terminal_id = id;
    t.processNo = proc;
    for (const auto& p : points) {
      ledger_monitor m;
      m.monitor_id = p;
      t.line.push_back(m);
    }
    return t;
  }
  // Sends the command as serialized text, the form a message body carries; FakeConsoleSink
  // captures console output only for the length of the call.
  static RecallResult handle(const json& data) {
    FakeConsoleSink console;
    const RecallResult r = recall_json_handle(data.dump());
    return r;
  }
  // Renders each queued piece as "id start end" followed by the STEADY and VOLTAGE flags run
  // together. For example, "11" means both flags are set and "10" means steady only.
  static std::vector<std::string> queued() {
    std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
    std::vector<std::string> out;
    for (const auto& j : g_StatisticLackList) {
      out.push_back(j.MonitorID + " " + j.StartTime + " " + j.EndTime + " " + j.STEADY + j.VOLTAGE);
    }
    return out;
  }
};

// Builds one element of the command array with the three members the handler reads.
json item(json ids, json intervals, json type) {
  return {{"monitorId", std::move(ids)}, {"timeInterval", std::move(intervals)}, {"dataType", std::move(type)}};
}

TEST_F(RecallIntake, EmptyIdListRecallsEveryPointOfTheProcess) {
  const json iv = json::array({"2025-08-07 00:00:00~2025-08-07 02:30:00"});
  // An empty dataType queues both flags, shown as "11".
  EXPECT_EQ(handle(json::array({item(json::array(), iv, "")})), RecallResult::Taken);
  const auto q = queued();
  ASSERT_EQ(q.size(), 9u);   // M1, M2, M3 x three slices
  EXPECT_EQ(q[0], "M1 2025-08-07 00:00:00 2025-08-07 00:59:59 11");
  EXPECT_EQ(q[8], "M3 2025-08-07 02:00:00 2025-08-07 02:30:00 11");

  clear();
  g_front_seg_index = 2;   // only T2's points
  // With dataType "2", both flags are queued as 0.
  handle(json::array({item(json::array(), iv, "2")}));
  const auto q2 = queued();
  ASSERT_EQ(q2.size(), 3u);
  EXPECT_EQ(q2[0], "M3 2025-08-07 00:00:00 2025-08-07 00:59:59 00");

  // A process number that is no number belongs to no process: skipped, not
  // an exception out of the command.
  clear();
  // T3's process "x2" does not read as a number. T4's " 2" reads as 2, so M5 is recalled along
  // with M3.
  terminal_devlist.push_back(terminal("T3", "x2", {"M4"}));
  terminal_devlist.push_back(terminal("T4", " 2", {"M5"}));
  handle(json::array({item(json::array(), iv, "2")}));
  const auto q3 = queued();
  ASSERT_EQ(q3.size(), 6u);   // M3 and M5
  // M3's three slices come first in ledger order, so q3[3] is M5's first slice.
  EXPECT_EQ(q3[3], "M5 2025-08-07 00:00:00 2025-08-07 00:59:59 00");
}

// dataType "0" queues steady only ("10") and "1" queues voltage only ("01"). M9 is absent from the
// ledger and adds nothing without refusing the command. Items are queued in command order.
TEST_F(RecallIntake, NamedPointsAndDataTypes) {
  const json iv = json::array({"2025-08-07 00:00:00~2025-08-07 00:30:00"});
  handle(json::array({item(json::array({"M2", "M9"}), iv, "0"), item(json::array({"M1"}), iv, "1")}));
  EXPECT_EQ(queued(), (std::vector<std::string>{"M2 2025-08-07 00:00:00 2025-08-07 00:30:00 10",
                                                "M1 2025-08-07 00:00:00 2025-08-07 00:30:00 01"}));
}

// Each case must come back Malformed, name the offending member in why, and leave the list empty.
// The second case shows that a valid earlier item is not queued either, so every item is checked
// before anything is queued.
TEST_F(RecallIntake, CommandsThatCannotBeReadAreRefusedNamingTheMember) {
  const json iv = json::array({"2025-08-07 00:00:00~2025-08-07 00:30:00"});
  const auto span = [](const char* text) { return json::array({"2025-08-07 00:00:00~2025-08-07 00:30:00", text}); };
  const struct {
    const char* name;
    json data;
    const char* why;
  } cases[] = {
      {"root not an array", json::object(), "\"data\" is no array"},
      {"second item lacks dataType",
       json::array({item(json::array({"M1"}), iv, ""), json{{"monitorId", json::array()}, {"timeInterval", iv}}}),
       "\"dataType\" is missing"},
      {"numeric dataType", json::array({item(json::array({"M1"}), iv, 1)}), "\"dataType\" 1 is not a text"},
      {"numeric interval", json::array({item(json::array({"M1"}), json::array({5}), "")}),
       "\"timeInterval\" holds 5, not a text"},
      {"intervals not an array", json::array({item(json::array({"M1"}), "x~y", "")}),
       "\"timeInterval\" \"x~y\" is no array"},
      {"no tilde", json::array({item(json::array({"M1"}), span("2025-08-07 00:00:00"), "")}),
       "\"timeInterval\" \"2025-08-07 00:00:00\" has no \"~\""},
      {"not times", json::array({item(json::array({"M1"}), span("abc~def"), "")}),
       "\"timeInterval\" \"abc~def\" does not read as"},
      {"month 13", json::array({item(json::array({"M1"}), span("2025-13-01 00:00:00~2025-13-01 01:00:00"), "")}),
       "does not read as"},
      {"end before start",
       json::array({item(json::array({"M1"}), span("2025-08-07 02:00:00~2025-08-07 01:00:00"), "")}),
       "does not end after it starts"},
      {"an id the ledger lacks still has its spans read",
       json::array({item(json::array({"M9"}), span("x~y"), "")}), "\"timeInterval\" \"x~y\" does not read as"},
      {"ids not an array", json::array({item("M1", iv, "")}), "\"monitorId\" \"M1\" is no array"},
      {"numeric id", json::array({item(json::array({"M1", 7}), iv, "")}), "\"monitorId\" holds 7, not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    FakeConsoleSink console;
    // The json overload is called with ledgermtx held; queued() takes only the list mutex, so it
    // can still run here.
    std::lock_guard<std::mutex> lock(ledgermtx);
    EXPECT_EQ(recall_json_handle(c.data, &why), RecallResult::Malformed);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_TRUE(queued().empty());
  }
}

// Hours 0 through 9999 give 9999 full slices plus the zero-width piece at the end, 10000 in all.
// One more hour gives 10001, which is refused whole.
TEST_F(RecallIntake, BoundedPerCommandAndInTotal) {
  // 10001 pieces in one command: refused whole.
  std::tm tm{};
  strptime("2024-01-01 00:00:00", "%Y-%m-%d %H:%M:%S", &tm);
  // Setting tm_isdst to -1 lets mktime decide daylight saving, so start is the same instant that
  // local() prints back.
  tm.tm_isdst = -1;
  const int64_t start = std::mktime(&tm);
  const json exact = json::array({"2024-01-01 00:00:00~" + local(start + 9999 * 3600)});
  const json over = json::array({"2024-01-01 00:00:00~" + local(start + 10000 * 3600)});
  EXPECT_EQ(handle(json::array({item(json::array({"M1"}), over, "")})), RecallResult::TooLarge);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(handle(json::array({item(json::array({"M1"}), exact, "")})), RecallResult::Taken);
  EXPECT_EQ(queued().size(), 10000u);
  // Nine more commands make ten of 10000 pieces each, which fills the list to 100000.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(handle(json::array({item(json::array({"M1"}), exact, "")})), RecallResult::Taken);
  EXPECT_EQ(queued().size(), 100000u);
  // A full list still takes a new command: its oldest piece makes room.
  const json one = json::array({"2024-01-01 00:00:00~2024-01-01 00:10:00"});
  EXPECT_EQ(handle(json::array({item(json::array({"M1"}), one, "")})), RecallResult::Taken);
  const auto q = queued();
  EXPECT_EQ(q.size(), 100000u);
  // The one-piece command dropped the list's oldest piece, the first command's 00:00 slice. The
  // front is now that command's 01:00 slice, and the new piece sits at the back.
  EXPECT_EQ(q.front(), "M1 2024-01-01 01:00:00 2024-01-01 01:59:59 11");
  EXPECT_EQ(q.back(), "M1 2024-01-01 00:00:00 2024-01-01 00:10:00 11");
}

// A clock that stands still until moved.
class StillClock : public Clock {
 public:
  // Returns only what the test has stored in ms, so a minute passes only when the test adds 60000.
  std::uint64_t monotonic_ms() override { return ms; }
  std::uint64_t ms = std::uint64_t{1} << 50;   // far from any earlier line of the process
};

// The first ten commands fill the list silently. The eleventh drops 10000 pieces and reports at
// once. At +59 s a further drop of 1 is only counted; at +60 s another drop is reported together
// with the earlier one as 2. So the report comes at most once per 60000 ms and carries the count
// since the last line.
TEST_F(RecallIntake, DroppedPiecesAreCountedInOneLineAMinute) {
  StillClock clock;
  ScopedClock use(clock);
  std::tm tm{};
  strptime("2024-01-01 00:00:00", "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  const json exact = json::array({"2024-01-01 00:00:00~" + local(std::mktime(&tm) + 9999 * 3600)});
  const json one = json::array({"2024-01-01 00:00:00~2024-01-01 00:10:00"});
  const auto take = [](const json& intervals) {
    FakeConsoleSink console;
    EXPECT_EQ(recall_json_handle(json::array({item(json::array({"M1"}), intervals, "")}).dump()), RecallResult::Taken);
    std::string lines;
    std::istringstream out(console.out());
    for (std::string line; std::getline(out, line);) {
      // rfind with position 0 is a prefix test: only lines starting with "[recall] " are kept.
      if (line.rfind("[recall] ", 0) == 0) lines += line + "\n";
    }
    return lines;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(take(exact), "");
  // Eleven commands of 10 000 point-hours: the eleventh is taken whole.
  EXPECT_EQ(take(exact), "[recall] recall list full (100000 pieces): dropped the 10000 oldest piece(s)\n");
  EXPECT_EQ(queued().size(), 100000u);
  clock.ms += 59000;
  EXPECT_EQ(take(one), "");   // counted, said within the next minute's line
  EXPECT_EQ(queued().back(), "M1 2024-01-01 00:00:00 2024-01-01 00:10:00 11");
  clock.ms += 1000;
  EXPECT_EQ(take(one), "[recall] recall list full (100000 pieces): dropped the 2 oldest piece(s)\n");
  EXPECT_EQ(queued().size(), 100000u);
}

// 100 ids × 100 intervals is 10000 requests; the repeated M1 ids are each counted and queued, one
// 30-minute slice apiece. Adding M9 makes 101 × 100 = 10100 and is refused with the stderr line,
// even though M9 matches nothing.
TEST_F(RecallIntake, IdsTimesIntervalsAreBoundedBeforeTheyAreMatched) {
  // A few kilobytes of command multiply into requests: 101 ids times 100
  // intervals are refused whether or not the ledger has the ids (a million
  // ids are never copied or looked up); 100 times 100 are still taken.
  const json one = json::array({"2025-08-07 00:00:00~2025-08-07 00:30:00"});
  json intervals = json::array();
  for (int i = 0; i < 100; ++i) intervals.push_back(one[0]);
  json ids = json::array();
  for (int i = 0; i < 100; ++i) ids.push_back("M1");
  EXPECT_EQ(handle(json::array({item(ids, intervals, "")})), RecallResult::Taken);
  EXPECT_EQ(queued().size(), 10000u);
  clear();
  ids.push_back("M9");
  FakeConsoleSink console;
  EXPECT_EQ(recall_json_handle(json::array({item(ids, intervals, "")}).dump()), RecallResult::TooLarge);
  EXPECT_EQ(console.err(), "recall command refused: more than 10000 requests in one command\n");
  json million = json::array();
  for (int i = 0; i < 1000000; ++i) million.push_back("X" + std::to_string(i));
  // A million ids with one interval is also refused by the count alone.
  EXPECT_EQ(handle(json::array({item(million, one, "")})), RecallResult::TooLarge);
  // Every point of the process times the intervals counts the same way.
  json many = json::array();
  for (int i = 0; i < 3334; ++i) many.push_back(one[0]);
  // An empty id list counts 3 points × 3334 intervals = 10002, which is over the limit.
  EXPECT_EQ(handle(json::array({item(json::array(), many, "")})), RecallResult::TooLarge);
  EXPECT_TRUE(queued().empty());
}

// 3 × 2 × 1667 = 10002 is refused. Dropping one item gives 3 × 2 × 1666 = 9996, which is taken, so
// the count adds up across the items of one command.
TEST_F(RecallIntake, BoundedInPointAndSpanPairsAcrossItems) {
  // Every point of the process (3) times every interval, item after item.
  const json two = json::array({"2025-08-07 00:00:00~2025-08-07 00:10:00", "2025-08-07 01:00:00~2025-08-07 01:10:00"});
  json items = json::array();
  for (int i = 0; i < 1667; ++i) items.push_back(item(json::array(), two, ""));   // 3 points x 2 x 1667
  EXPECT_EQ(handle(items), RecallResult::TooLarge);
  EXPECT_TRUE(queued().empty());
  items.erase(items.size() - 1);
  EXPECT_EQ(handle(items), RecallResult::Taken);   // 9996 pairs
  EXPECT_EQ(queued().size(), 9996u);
}

// Index 1 selects only T1, so only M1 and M2 apply, and the subdir override gives file names the
// prefix "cfg_recallhis_data_1_".
class RecallFiles : public RecallIntake {
 protected:
  void SetUp() override {
    RecallIntake::SetUp();
    g_front_seg_index = 1;
  }
  ScopedOverride<std::string> subdir_{subdir, "cfg_recallhis_data"};
  // Lists the names under root_'s etc/recall, sorted so that M1's file comes before M2's.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.path() + "/etc/recall")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempRoot root_;
};

// One pass empties the list and writes one file per point. Only the name's length is checked,
// because its 14-digit stamp varies from run to run. dataType "0" is written as STEADY="1"
// VOLTAGE="0".
TEST_F(RecallFiles, WrittenPerPointReadBackAndAgedOut) {
  fs::create_directories(root_.path() + "/etc/recall");
  const json iv = json::array({"2025-08-07 00:00:00~2025-08-07 01:30:00"});
  handle(json::array({item(json::array({"M1", "M2"}), iv, "0")}));
  FakeConsoleSink console;
  create_recall_xml();
  EXPECT_TRUE(queued().empty());
  const auto names = files();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("cfg_recallhis_data_1_M1_", 0), 0u);
  EXPECT_EQ(names[0].size(), std::string("cfg_recallhis_data_1_M1_20250807193708_Recall.xml").size());

  std::ifstream in(root_.path() + "/etc/recall/" + names[0]);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RecallList>\n    <Work/>\n    <New>\n"
            "        <Recall MonitorID=\"M1\" StartTime=\"2025-08-07 00:00:00\" EndTime=\"2025-08-07 00:59:59\" "
            "STEADY=\"1\" VOLTAGE=\"0\"/>\n"
            "        <Recall MonitorID=\"M1\" StartTime=\"2025-08-07 01:00:00\" EndTime=\"2025-08-07 01:30:00\" "
            "STEADY=\"1\" VOLTAGE=\"0\"/>\n    </New>\n</RecallList>\n");

  auto rx = std::make_unique<recall_xml_t>();
  console.clear();
  // Reads M1's file back. The queued pieces land under New, so work_recall_num stays 0.
  parse_recall_xml(rx.get(), "M1");
  EXPECT_EQ(rx->work_recall_num, 0);
  ASSERT_EQ(rx->new_recall_num, 2);
  EXPECT_EQ(local(rx->new_recalls[1].start_time), "2025-08-07 01:00:00");
  EXPECT_EQ(rx->new_recalls[1].need_steady, 1);
  EXPECT_EQ(rx->new_recalls[1].line_id, "M1");

  // Three days old: removed by the next write; the fresh one stays.
  const std::string old = root_.path() + "/etc/recall/" + names[1];
  // Sets both access and modification time three days back. DeletcRecallXml removes that file and
  // keeps the fresh one.
  utimbuf times{std::time(nullptr) - 3 * 86400, std::time(nullptr) - 3 * 86400};
  ASSERT_EQ(utime(old.c_str(), &times), 0);
  DeletcRecallXml();
  EXPECT_EQ(files(), std::vector<std::string>{names[0]});
}

// A disk that holds each fsync until a recall command has been taken: the
// intake must get through while the writer is on the disk.
class IntakeDuringFsync : public FileOps {
 public:
  // The first fsync starts a second intake on another thread and waits up to 5 s for it. ready
  // means the intake was not blocked behind the writer; a timeout records failure instead of
  // waiting forever.
  explicit IntakeDuringFsync(std::string command) : command_(std::move(command)) {}
  int fsync(int fd) override {
    if (!tried_) {
      tried_ = true;
      auto intake = std::async(std::launch::async, [this] { return recall_json_handle(command_); });
      took_during_write_ = intake.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      // The destructor of a std::async future blocks until its task ends, so the future is kept
      // and only collected in finish(), after the writer is done.
      pending_ = std::move(intake);
    }
    return real_file_ops().fsync(fd);
  }
  bool took_during_write() const { return took_during_write_; }
  void finish() {
    if (pending_.valid()) pending_.get();
  }

 private:
  std::string command_;
  bool tried_ = false;
  bool took_during_write_ = false;
  std::future<RecallResult> pending_;
};

// File operations go through disk only while the pass runs, and are reset before disk goes out of
// scope. M2's piece, taken during the write, is not in this pass's files and stays queued for the
// next one.
TEST_F(RecallFiles, CommandsAreTakenWhileFilesAreWrittenAndKeptForTheNextPass) {
  fs::create_directories(root_.path() + "/etc/recall");
  FakeConsoleSink console;
  handle(json::array({item(json::array({"M1"}), json::array({"2025-08-07 00:00:00~2025-08-07 00:30:00"}), "0")}));
  IntakeDuringFsync disk(
      json::array({item(json::array({"M2"}), json::array({"2025-08-08 00:00:00~2025-08-08 00:30:00"}), "1")}).dump());
  set_process_file_ops(&disk);
  create_recall_xml();
  set_process_file_ops(nullptr);
  disk.finish();
  EXPECT_TRUE(disk.took_during_write());
  // M1's piece is in its file; M2's, queued meanwhile, waits for the next pass.
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(files()[0].rfind("cfg_recallhis_data_1_M1_", 0), 0u);
  EXPECT_EQ(queued(), std::vector<std::string>{"M2 2025-08-08 00:00:00 2025-08-08 00:30:00 01"});
}

// Two failing passes write nothing and leave the list exactly as it was, with nothing lost or
// doubled. A later command appends behind the unwritten pieces, and the next good pass writes both
// points' files and empties the list.
TEST_F(RecallFiles, PiecesWhoseFileCannotBeWrittenWaitAheadOfNewOnes) {
  fs::create_directories(root_.path() + "/etc/recall");
  FakeConsoleSink console;
  handle(json::array({item(json::array({"M1", "M2"}), json::array({"2025-08-07 00:00:00~2025-08-07 00:30:00"}), "0")}));
  const auto before = queued();
  set_atomic_write_failure_for_test("No space left on device");
  create_recall_xml();
  create_recall_xml();
  set_atomic_write_failure_for_test(nullptr);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(queued(), before);

  handle(json::array({item(json::array({"M1"}), json::array({"2025-08-09 00:00:00~2025-08-09 00:30:00"}), "0")}));
  auto expected = before;
  expected.push_back("M1 2025-08-09 00:00:00 2025-08-09 00:30:00 10");
  EXPECT_EQ(queued(), expected);

  create_recall_xml();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(files().size(), 2u);
}

// The file holds 301 well-formed entries plus an unreadable one, and the reader keeps 300.
TEST_F(RecallFiles, ReaderKeepsAtMost300) {
  std::string text = "<RecallList><Work/><New>";
  for (int i = 0; i < 301; ++i) {
    text += R"(<Recall StartTime="2025-08-07 00:00:00" EndTime="2025-08-07 00:10:00" STEADY="1" VOLTAGE="1"/>)";
  }
  text += R"(<Recall StartTime="x" EndTime="y" STEADY="1"/></New></RecallList>)";
  root_.write("etc/recall/cfg_recallhis_data_1_M7_20250101000000_Recall.xml", text);
  auto rx = std::make_unique<recall_xml_t>();
  FakeConsoleSink console;
  parse_recall_xml(rx.get(), "M7");
  EXPECT_EQ(rx->new_recall_num, 300);
}

}  // namespace
