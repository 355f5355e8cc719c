/*
 * Exercises the 3s trigger-file handling under a temporary root. The fixture writes files into
 * etc/trigger3s/ and can back-date them to control which file counts as newest. get_3s_trig_fn
 * chooses the next candidate. Each parse_3s_xml call consumes one file into a trigger_3s_xml_t. It
 * returns false while files remain and true once none are left or a load fails. The file also
 * covers the attribute rules of load_3s_data_from_xml, the per-kind writer createXmlFile, the
 * wall-clock pacing of check_3s_config and the ledger index lookups.
 */
#include "events/trigger_files.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/clock.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

class TriggerFiles : public ::testing::Test {
 protected:
  std::string dir() const { return root_.path() + "/etc/trigger3s/"; }
  // age is in seconds; a non-zero age sets both access and modification time to now minus age, so
  // files written in any order can be ranked by age. Age 0 keeps the time of writing.
  void put(const std::string& name, const std::string& text, std::time_t age = 0) const {
    root_.write("etc/trigger3s/" + name, text);
    if (age != 0) {
      utimbuf t{std::time(nullptr) - age, std::time(nullptr) - age};
      utime((dir() + name).c_str(), &t);
    }
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir() + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempRoot root_;
};

// Builds the smallest document the reader accepts: root T, one group element named by group,
// holding one self-closed Trigger element with the given attributes.
std::string trigger_file(const std::string& group, const std::string& attrs) {
  return "<T><" + group + "><Trigger " + attrs + "/></" + group + "></T>";
}

TEST_F(TriggerFiles, NewestFirstThenOlderInOnePass) {
  put("older.xml", trigger_file("New", R"(DevSeries="1" Line="1")"), 10);
  put("newer.xml", trigger_file("Delete", R"(DevSeries="2" Line="0")"), 5);
  put("trigger.xml.old", trigger_file("New", R"(DevSeries="3")"), 20);
  put("notes.txt", "x");
  // notes.txt has no back-dating, so it is the newest file, yet newer.xml (5 s old) is chosen:
  // only .xml and .xml.old names are candidates.
  EXPECT_EQ(get_3s_trig_fn(), "newer.xml");
  auto rec = std::make_unique<trigger_3s_xml_t>();
  FakeConsoleSink console;
  // false means one file was read and consumed; its single Delete trigger lands in
  // delete_triggers.
  EXPECT_FALSE(parse_3s_xml(rec.get()));
  EXPECT_EQ(rec->delete_trigger_num, 1);
  EXPECT_EQ(rec->delete_triggers[0].dev_idx, 2);
  EXPECT_FALSE(parse_3s_xml(rec.get()));   // older.xml
  EXPECT_EQ(rec->new_triggers[0].dev_idx, 1);
  EXPECT_FALSE(parse_3s_xml(rec.get()));   // trigger.xml.old is a candidate too
  EXPECT_TRUE(parse_3s_xml(rec.get()));    // nothing left
  // The backup file holds the text of the last file consumed, the 20 s old trigger.xml.old.
  EXPECT_EQ(read("bak_3s_trig_command.txt"), trigger_file("New", R"(DevSeries="3")"));
  // A non-candidate file is left in place after the whole pass.
  EXPECT_TRUE(fs::exists(dir() + "notes.txt"));
}

TEST_F(TriggerFiles, UnloadableFileStaysAndEndsThePass) {
  put("bad.xml", "<T>");
  auto rec = std::make_unique<trigger_3s_xml_t>();
  FakeConsoleSink console;
  // An unclosed root fails to load. The call returns true, as if nothing were left, prints the
  // load error and leaves the file where it is.
  EXPECT_TRUE(parse_3s_xml(rec.get()));
  EXPECT_NE(console.err().find("Failed to load 3s data from XML: "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir() + "bad.xml"));
}

// Boolean attributes match TRUE/false in any case, and any other word gives -1, the same as a
// missing attribute. Numbers are read from their leading digits after spaces, so " 30x" gives 30
// and "abc" gives 0. A missing Line gives 0.
TEST_F(TriggerFiles, AttributeReading) {
  struct Case {
    const char* attrs;
    int real, soe, limit, line;
  } cases[] = {
      {R"(RealData="TRUE" SOEData="false" Limit=" 30x" Line="-2")", 1, 0, 30, -2},
      {R"(RealData="yes" Limit="abc")", -1, -1, 0, 0},
      {R"(SOEData="True")", -1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    put("t.xml", trigger_file("Modify", c.attrs));
    auto rec = std::make_unique<trigger_3s_xml_t>();
    FakeConsoleSink console;
    EXPECT_EQ(load_3s_data_from_xml(rec.get(), dir() + "t.xml"), 0);
    ASSERT_EQ(rec->modify_trigger_num, 1) << c.attrs;
    const trigger_t& t = rec->modify_triggers[0];
    EXPECT_EQ(t.real_data, c.real) << c.attrs;
    EXPECT_EQ(t.soe_data, c.soe) << c.attrs;
    EXPECT_EQ(t.limit, c.limit) << c.attrs;
    EXPECT_EQ(t.line_id, c.line) << c.attrs;
  }
}

// 301 Work triggers are offered; only the first 300 are kept (index 299 holds DevSeries 299). The
// unknown Other group fills none of the other lists.
TEST_F(TriggerFiles, ListKeeps300) {
  std::string text = "<T><Work>";
  for (int i = 0; i < 301; ++i) text += "<Trigger DevSeries=\"" + std::to_string(i) + "\"/>";
  text += "</Work><Other><Trigger/></Other></T>";
  put("w.xml", text);
  auto rec = std::make_unique<trigger_3s_xml_t>();
  FakeConsoleSink console;
  EXPECT_EQ(load_3s_data_from_xml(rec.get(), dir() + "w.xml"), 0);
  EXPECT_EQ(rec->work_trigger_num, 300);
  EXPECT_EQ(rec->work_triggers[299].dev_idx, 299);
  EXPECT_EQ(rec->new_trigger_num + rec->delete_trigger_num + rec->modify_trigger_num, 0);
}

TEST_F(TriggerFiles, WriterMakesTheDirectoryAndTheStartAndStopFiles) {
  FakeConsoleSink console;
  // Arguments go DevSeries, Line, RealData, SOEData, Limit, then the kind, which names the file
  // kindtrigger.xml.
  EXPECT_TRUE(createXmlFile(2, 1, true, false, 30, "new"));
  EXPECT_TRUE(createXmlFile(4, 3, true, true, 9, "delete"));
  // The kind modify is refused and writes nothing.
  EXPECT_FALSE(createXmlFile(2, 1, true, false, 30, "modify"));
  EXPECT_EQ(read("newtrigger.xml"),
            "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<Trigger3S>\n    <New>\n"
            "        <Trigger Line=\"1\" RealData=\"true\" DevSeries=\"2\" Limit=\"30\" Count=\"0\" SOEData=\"false\"/>\n"
            "    </New>\n</Trigger3S>\n");
  // A delete entry keeps only DevSeries and Line; the flags and the limit passed in are written as
  // false and 0.
  EXPECT_EQ(read("deletetrigger.xml"),
            "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<Trigger3S>\n    <Delete>\n"
            "        <Trigger Line=\"3\" RealData=\"false\" DevSeries=\"4\" Limit=\"0\" Count=\"0\" SOEData=\"false\"/>\n"
            "    </Delete>\n</Trigger3S>\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 2) << "no temporary file left behind";
}

class FakeWall : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return wall; }
  // Starts at a fixed wall time, which each test then moves by hand.
  std::chrono::system_clock::time_point wall{std::chrono::hours(600000)};
};

TEST_F(TriggerFiles, PacedPassTakesEveryPendingFile) {
  ScopedOverride enabled(three_secs_enabled, 1);
  FakeWall clock;
  ScopedClock use(clock);
  put("a.xml", trigger_file("New", R"(DevSeries="1")"), 10);
  FakeConsoleSink console;
  // The first pass is due at once and consumes a.xml.
  check_3s_config();
  put("b.xml", trigger_file("New", R"(DevSeries="2")"));
  clock.wall += std::chrono::milliseconds(2999);
  check_3s_config();   // less than 3 s later: nothing
  const bool waiting = fs::exists(dir() + "b.xml");
  // Setting the clock back counts as due, so this pass runs even though no 3 s have gone by since
  // the last one.
  clock.wall -= std::chrono::seconds(10);   // a clock set back far allows a pass at once
  check_3s_config();
  EXPECT_FALSE(fs::exists(dir() + "a.xml"));
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(fs::exists(dir() + "b.xml"));
}

// The terminal index is the position in terminal_devlist. The point index is the position within
// its own terminal's line list, so M21 gives 1, not 5; unknown ids give -1. The global list is
// cleared before and after so other tests see it empty.
TEST(TriggerIndexes, PositionsInTheLedger) {
  terminal_devlist.clear();
  for (int t = 0; t < 3; ++t) {
    terminal_dev d;
    d.terminal_id = "T" + std::to_string(t);
    for (int p = 0; p < 2; ++p) {
      ledger_monitor m;
      m.monitor_id = "M" + std::to_string(t) + std::to_string(p);
      d.line.push_back(m);
    }
    terminal_devlist.push_back(d);
  }
  EXPECT_EQ(find_dev_index_from_dev_id("T2"), 2);
  EXPECT_EQ(find_dev_index_from_dev_id("T9"), -1);
  EXPECT_EQ(find_mp_index_from_mp_id("M21"), 1);
  EXPECT_EQ(find_mp_index_from_mp_id("M99"), -1);
  terminal_devlist.clear();
}

}  // namespace
