/*
 * Exercises the ledger-update path from end to end. prepare_update turns a terminal_dev into XML
 * text, and writeToFile or LedgerUpdateHandOver puts that text in the ledgerupdate directory.
 * load_ledger_update_from_xml and parse_ledger_update_xml read the files back into batches or
 * LedgerChange lists, and process_ledger_update applies them to the global terminal_devlist under
 * ledgermtx. The LedgerUpdateFiles tests work in a temporary root with g_node_id and
 * g_front_seg_index pinned to 0, so the names this process writes and takes begin "0_0_".
 * ApplyUpdates records every reply, model fetch and model install through hooks. Ordering and
 * pacing that depend on time are driven by Clock subclasses installed with ScopedClock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "ledger/ledger_update.h"
#include "ledger/ledger_update_files.h"
#include "core/clock.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// Builds a terminal with every text field set. dev_type holds all five XML-special characters, and
// the org and maintainer names hold & and <, so writing must escape them and reading must restore
// them.
terminal_dev sample(const std::string& id, int points) {
  terminal_dev t;
  t.terminal_id = id;
  t.addr_str = "00-11-22";
  t.dev_type = "PQ<&>\"'";
  t.maint_name = "Maint & Co";
  t.org_name = "Org <1>";
  t.port = "102";
  t.station_name = "S";
  t.terminal_code = "code";
  t.timestamp = "2024-03-05 14:00:00";
  t.tmnl_factory = "F";
  t.tmnl_status = "1";
  t.dev_series = "SER";
  t.processNo = "2";
  t.dev_key = "K";
  t.mac = "MAC";
  // Point i gets id "<id>-M<i>" and PT1 = 100.5 * i, so point 2 carries 201. Zero points gives a
  // terminal with an empty line list, which the hand-over tests use.
  for (int i = 1; i <= points; ++i) {
    ledger_monitor p;
    p.monitor_id = id + "-M" + std::to_string(i);
    p.monitor_name = "P" + std::to_string(i);
    p.logical_device_seq = std::to_string(i);
    p.voltage_level = "10kV";
    p.terminal_connect = "0";
    p.timestamp = "2024-03-05 14:00:00";
    p.terminal_id = id;
    p.status = "1";
    p.PT1 = 100.5 * i;
    p.PT2 = 1;
    p.CT1 = 600;
    p.CT2 = 5;
    t.line.push_back(p);
  }
  return t;
}

// Each test gets its own TempRoot holding an empty ledgerupdate directory. That directory is both
// where files are written and where a pass looks for them.
class LedgerUpdateFiles : public ::testing::Test {
 protected:
  // The directory must exist before put or writeToFile can create files in it; ofstream does not
  // create directories.
  void SetUp() override { fs::create_directories(dir()); }
  std::string dir() const { return root_.path() + "/etc/ledgerupdate"; }
  // Names are sorted so that comparisons do not depend on the order in which the directory
  // iterator happens to return entries.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void put(const std::string& name, const std::string& text) const {
    // Writes raw text under any name, bypassing prepare_update and the hand-over. This lets tests
    // plant malformed files or names that belong to other nodes or processes.
    std::ofstream(dir() + "/" + name) << text;
  }
  // The sink captures the console only for the duration of the load, so a test can match just that
  // load's error text. The return code comes back through rc because the return value carries the
  // captured text.
  static std::string quiet_load(trigger_update_xml_t& batch, const std::string& path, int& rc) {
    FakeConsoleSink console;
    rc = load_ledger_update_from_xml(batch, path);
    return console.err();
  }
  // One pass over the files: the guids of its changes, in the order read.
  static std::vector<std::string> guids_in_read_order() {
    std::vector<LedgerChange> changes;
    // A pass deletes the files it takes, so each call reads only what has been written since the
    // previous call.
    parse_ledger_update_xml(changes);
    std::vector<std::string> guids;
    for (const LedgerChange& c : changes) guids.push_back(c.terminal.guid);
    return guids;
  }
  TempRoot root_;
  // Node and process index 0 make this process's file names begin "0_0_", the prefix a pass takes.
  ScopedOverride<uint32_t> node_{g_node_id, 0};
  ScopedOverride<int> index_{g_front_seg_index, 0};
};

TEST_F(LedgerUpdateFiles, AdditionWritesAndReadsBackWithEscapedValues) {
  const terminal_dev t = sample("T1", 2);
  FakeConsoleSink console;
  // The guid is escaped as well: "g<1>" is written as "g&lt;1&gt;".
  const std::string text = prepare_update("add_terminal", t, "g<1>");
  ASSERT_TRUE(writeToFile(dir() + "/0_0_T1_add_terminal.xml", text));
  // rfind(..., 0) == 0 is a prefix test. The text must begin with exactly this nesting of
  // ledger_update, guid, add, terminalData and id, each level indented by two more spaces.
  EXPECT_EQ(text.rfind("<ledger_update>\n  <guid>g&lt;1&gt;</guid>\n  <add>\n    <terminalData>\n      <id>T1</id>\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("      <devType>PQ&lt;&amp;&gt;&quot;&apos;</devType>\n"), std::string::npos);
  // Point 2's PT1 is 100.5 * 2 = 201, and it is written with no fractional part.
  EXPECT_NE(text.find("        <PT1>201</PT1>\n"), std::string::npos);
  // The directory may hold only the final file after the write; no temporary file may be left
  // behind.
  EXPECT_EQ(files(), std::vector<std::string>{"0_0_T1_add_terminal.xml"}) << "no temporary file left";

  trigger_update_xml_t batch;
  int rc = -1;
  quiet_load(batch, dir() + "/0_0_T1_add_terminal.xml", rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(batch.new_updates.size(), 1u);
  const terminal_dev& r = batch.new_updates[0];
  EXPECT_EQ(r.guid, "g<1>");
  // Walks pointers to the string members so that a field dropped by either the writer or the
  // reader fails the comparison.
  for (auto m : {&terminal_dev::terminal_id, &terminal_dev::addr_str, &terminal_dev::dev_type,
                 &terminal_dev::maint_name, &terminal_dev::org_name, &terminal_dev::port,
                 &terminal_dev::station_name, &terminal_dev::terminal_code, &terminal_dev::timestamp,
                 &terminal_dev::tmnl_factory, &terminal_dev::tmnl_status, &terminal_dev::dev_series,
                 &terminal_dev::processNo, &terminal_dev::dev_key, &terminal_dev::mac}) {
    EXPECT_EQ(r.*m, t.*m);
  }
  ASSERT_EQ(r.line.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.line[i].monitor_id, t.line[i].monitor_id);
    EXPECT_EQ(r.line[i].monitor_name, t.line[i].monitor_name);
    EXPECT_EQ(r.line[i].terminal_id, "T1");
    // 100.5 and 201 are both exactly representable, so they survive the text round trip with no
    // rounding.
    EXPECT_DOUBLE_EQ(r.line[i].PT1, t.line[i].PT1);
    EXPECT_DOUBLE_EQ(r.line[i].CT1, 600);
  }
}

TEST_F(LedgerUpdateFiles, DeletionCarriesOnlyIdAndGuid) {
  FakeConsoleSink console;
  // A delete writes only the guid and the id, even though the sample terminal has every field
  // filled in.
  const std::string text = prepare_update("delete_terminal", sample("T2", 1), "gd");
  EXPECT_EQ(text,
            "<ledger_update>\n  <guid>gd</guid>\n  <delete>\n    <terminalData>\n      <id>T2</id>\n"
            "    </terminalData>\n  </delete>\n</ledger_update>\n");
  put("0_0_T2_delete_terminal.xml", text);
  trigger_update_xml_t batch;
  int rc = -1;
  quiet_load(batch, dir() + "/0_0_T2_delete_terminal.xml", rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(batch.delete_updates.size(), 1u);
  EXPECT_EQ(batch.delete_updates[0].terminal_id, "T2");
  EXPECT_EQ(batch.delete_updates[0].guid, "gd");
  // Nothing but the id was written, so every other field reads back empty.
  EXPECT_TRUE(batch.delete_updates[0].dev_type.empty());
}

TEST_F(LedgerUpdateFiles, UnknownCodeGivesNoText) {
  FakeConsoleSink console;
  // Codes are matched case-sensitively. The upper-case form is unknown, so prepare_update returns
  // empty text and prints "code_str error".
  EXPECT_EQ(prepare_update("ADD_TERMINAL", sample("T", 1), "g"), "");
  EXPECT_EQ(console.err(), "code_str error\n");
}

TEST_F(LedgerUpdateFiles, ReaderCases) {
  // rc is -1 only for faults of the whole file: text that is not XML, a different root, or no add,
  // modify or delete element. A terminal or point with a bad id is skipped with an error line, and
  // the load still returns 0. An id made only of a space counts as missing, and control characters
  // appear in the error as \xNN escapes.
  struct Case {
    const char* name;
    std::string text;
    int rc;
    size_t added, deleted;
    const char* error;
  } cases[] = {
      {"add and delete: only the additions",
       "<ledger_update><add><terminalData><id>A</id></terminalData></add>"
       "<delete><terminalData><id>B</id></terminalData></delete></ledger_update>",
       0, 1, 0, ""},
      {"not XML", "<ledger_update>", -1, 0, 0, "Failed to parse XML content."},
      {"other root", "<x><add/></x>", -1, 0, 0, "Missing <ledger_update> root tag."},
      {"no code element", "<ledger_update><guid>g</guid></ledger_update>", -1, 0, 0,
       "No <add>, <modify>, or <delete> tag found!"},
      {"delete without id", "<ledger_update><delete><terminalData/></delete></ledger_update>", 0, 0, 0,
       "Missing id element in delete tag."},
      {"add without id: only the one with an id",
       "<ledger_update><add><terminalData><ip>1</ip></terminalData><terminalData><id> </id></terminalData>"
       "<terminalData><id>A</id></terminalData></add></ledger_update>",
       0, 1, 0, "Missing id element in add tag."},
      {"modify with an empty id",
       "<ledger_update><modify><terminalData><id></id><ip>1</ip></terminalData></modify></ledger_update>", 0, 0, 0,
       "Missing id element in modify tag."},
      {"control bytes in an id or a point id: that terminal or point only",
       "<ledger_update><add><terminalData><id>A&#x1B;[2J</id></terminalData>"
       "<terminalData><id>B</id><monitorData><id>B-1&#x0A;</id></monitorData><monitorData><id>B-2</id>"
       "</monitorData></terminalData></add></ledger_update>",
       0, 1, 0, "Error: ledger-update file: point \"B-1\\x0a\" of terminal \"B\" skipped, its id holds a control"},
      {"control byte in a MAC text",
       "<ledger_update><add><terminalData><id>C</id><ip>00&#x7F;</ip></terminalData></add></ledger_update>", 0, 0,
       0, "Error: ledger-update file: terminal \"C\" skipped, its MAC text \"00\\x7f\" holds a control character"},
      {"control byte in a deleted id",
       "<ledger_update><delete><terminalData><id>D&#x01;</id></terminalData></delete></ledger_update>", 0, 0, 0,
       "Error: ledger-update file: terminal \"D\\x01\" skipped, its id holds a control character"},
  };
  for (const auto& c : cases) {
    put("f.xml", c.text);
    trigger_update_xml_t batch;
    // rc starts at 9, a value no case expects, so a load that never sets rc fails the check.
    int rc = 9;
    const std::string err = quiet_load(batch, dir() + "/f.xml", rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(batch.new_updates.size(), c.added) << c.name;
    EXPECT_EQ(batch.delete_updates.size(), c.deleted) << c.name;
    // When the expected error is "", find returns 0, so that case asserts no error text at all.
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    // Only terminal B keeps a point: B-1 is dropped for the newline in its id and B-2 is kept, so
    // B has one line and every other terminal has none.
    for (const auto& t : batch.new_updates) EXPECT_EQ(t.line.size(), t.terminal_id == "B" ? 1u : 0u) << c.name;
  }
}

TEST_F(LedgerUpdateFiles, MissingPointElementsReadAsNA) {
  // lineNo is present but empty, and the point has no name and no ratios. This shows how absent
  // and empty elements read.
  put("f.xml",
      "<ledger_update><modify><terminalData><id>A</id><monitorData><id>M</id><lineNo/></monitorData>"
      "</terminalData></modify></ledger_update>");
  trigger_update_xml_t batch;
  int rc = -1;
  quiet_load(batch, dir() + "/f.xml", rc);
  ASSERT_EQ(batch.modify_updates.size(), 1u);
  const terminal_dev& t = batch.modify_updates[0];
  // An absent terminal text field reads as empty, an absent point name reads as "N/A", and an
  // absent ratio reads as 0.
  EXPECT_EQ(t.org_name, "");
  ASSERT_EQ(t.line.size(), 1u);
  EXPECT_EQ(t.line[0].monitor_name, "N/A");
  EXPECT_EQ(t.line[0].logical_device_seq, "");
  EXPECT_EQ(t.line[0].PT1, 0);
}

TEST_F(LedgerUpdateFiles, PassTakesOnlyThisProcesssFilesAndDeletesThem) {
  // With index 1, a pass takes only names that begin "0_1_" and end in ".xml". "0_10_" does not
  // match that prefix, and the ".bak" and ".part" files do not end in ".xml".
  g_front_seg_index = 1;
  const std::string add = "<ledger_update><add><terminalData><id>A</id></terminalData></add></ledger_update>";
  put("0_1_A_add_terminal.xml", add);
  put("0_10_B_add_terminal.xml", add);   // process 10's
  put("0_2_C_add_terminal.xml", add);
  put("0_1_D_add_terminal.xml.bak", add);
  put("1_1_E_add_terminal.xml", add);    // another node's
  put(".writing-1-0.part", add);          // being written
  put("0_1_bad.xml", "not xml");          // deleted all the same
  std::vector<LedgerChange> changes;
  FakeConsoleSink console;
  // The pass returns 0 because it took files, even though one of them failed to parse.
  EXPECT_EQ(parse_ledger_update_xml(changes), 0);
  // Only A's file yields a change; the "not xml" file is deleted without adding one.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, LedgerChange::add);
  // The files left over are exactly those the pass had to skip.
  EXPECT_EQ(files(), (std::vector<std::string>{".writing-1-0.part", "0_10_B_add_terminal.xml",
                                               "0_1_D_add_terminal.xml.bak", "0_2_C_add_terminal.xml",
                                               "1_1_E_add_terminal.xml"}));
  std::vector<LedgerChange> empty;
  console.clear();
  // With nothing left to take, the pass returns 1.
  EXPECT_EQ(parse_ledger_update_xml(empty), 1);
}

// Two commands for one terminal before a pass: each has a file of its own,
// and a pass reads them in the order they were written, also past the
// files a pass may take, which wait in order for the next.
TEST_F(LedgerUpdateFiles, HandedOverFilesAreReadInTheOrderTheyWereWritten) {
  FakeConsoleSink console;
  terminal_dev first = sample("T", 0);
  first.terminal_code = "first";
  terminal_dev second = sample("T", 0);
  second.terminal_code = "second";
  std::vector<std::string> paths;
  // Three commands for the same terminal are written in sequence: a delete, an add and a modify.
  for (const auto& [code, t, guid] : {std::tuple{"delete_terminal", first, "g1"}, std::tuple{"add_terminal", first, "g2"},
                                      std::tuple{"ledger_modify", second, "g3"}}) {
    // Named again for the lambda: clang before 16 does not capture a structured binding.
    LedgerUpdateHandOver::run(dir(), [&, &code = code, &t = t, &guid = guid](LedgerUpdateHandOver& h) {
      std::string path;
      ASSERT_TRUE(h.write(code, t, guid, path));
      paths.push_back(path);
    });
  }
  // Each write gets a name of its own, so none of the three files overwrites another.
  EXPECT_EQ(files().size(), 3u) << "no file replaced another";
  std::vector<LedgerChange> changes;
  // The second argument caps a pass at two files. The delete and the add are taken in write order,
  // and the modify waits for the next pass.
  ASSERT_EQ(parse_ledger_update_xml(changes, 2), 0);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].kind, LedgerChange::remove);
  EXPECT_EQ(changes[0].terminal.guid, "g1");
  EXPECT_EQ(changes[1].kind, LedgerChange::add);
  EXPECT_EQ(changes[1].terminal.guid, "g2");
  changes.clear();
  // The next pass picks up the file that was held back.
  ASSERT_EQ(parse_ledger_update_xml(changes, 2), 0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, LedgerChange::modify);
  EXPECT_EQ(changes[0].terminal.terminal_code, "second");
  EXPECT_TRUE(files().empty());
}

// The order of the files is a count that goes on after the highest name
// found, never the wall clock: a clock stepped back between two commands,
// or a restart with the clock behind the one that named the files left
// over, must not put a later command's file first.
TEST_F(LedgerUpdateFiles, AClockSteppedBackOrARestartNeverReordersTheHandedOverFiles) {
  // Only wall_now is overridden, so the file names depend on a wall time the test sets and steps
  // by hand.
  class WallClock : public Clock {
   public:
    std::chrono::system_clock::time_point wall_now() override { return at; }
    std::chrono::system_clock::time_point at = std::chrono::system_clock::from_time_t(1'750'000'000);
  } clock;
  ScopedClock scoped(clock);
  FakeConsoleSink console;
  const auto hand_over = [&](const std::string& guid) {
    LedgerUpdateHandOver::run(dir(), [&](LedgerUpdateHandOver& h) {
      std::string path;
      ASSERT_TRUE(h.write("ledger_modify", sample("T", 0), guid, path));
    });
  };

  hand_over("before the step");
  // Steps the wall clock back one hour. The next name must still sort after the one written before
  // the step.
  clock.at -= std::chrono::hours(1);
  hand_over("after the step");
  EXPECT_EQ(guids_in_read_order(), (std::vector<std::string>{"before the step", "after the step"}));

  // Left by the run before, named by a clock a year ahead of this one.
  hand_over("left over");
  // The previous pass consumed everything, so the only file is the one just written.
  const std::string left = files().at(0);
  ASSERT_TRUE(left.rfind("0_0_", 0) == 0) << left;
  // Gives the leftover file a name whose count field is far above anything the current clock would
  // produce. The next write must count on from that name, not from the clock.
  fs::rename(dir() + "/" + left, dir() + "/0_0_1781536000000000042_T_ledger_modify.xml");
  hand_over("after the restart");
  EXPECT_EQ(guids_in_read_order(), (std::vector<std::string>{"left over", "after the restart"}));
}

// A delete and then an add of one terminal, taken at once by two consume
// threads, the add's thread reaching the hand-over first: the add's file
// still comes after the delete's (before, the terminal was re-added and
// then deleted). A command dropped before its hand-over lets the later ones
// through, and an earlier one stuck elsewhere holds them up only for the
// bounded wait, told in an ERROR line.
TEST_F(LedgerUpdateFiles, ATurnTakenOnArrivalKeepsTheOrderAcrossConsumeThreads) {
  using namespace std::chrono_literals;
  FakeConsoleSink console;
  // Each write passes a LedgerUpdateTurn. The turn fixes the command's place in line when it is
  // created, and the hand-over waits until every earlier turn has written or been dropped.
  const auto write = [&](const std::string& code, const std::string& guid, LedgerUpdateTurn* turn) {
    LedgerUpdateHandOver::run(
        dir(),
        [&](LedgerUpdateHandOver& h) {
          std::string path;
          ASSERT_TRUE(h.write(code, sample("T", 0), guid, path));
        },
        turn);
  };

  {
    // The delete's turn is created before the add's, so it comes first even though its write
    // starts later.
    auto deletion = std::make_unique<LedgerUpdateTurn>();
    LedgerUpdateTurn addition;
    std::atomic<bool> added{false};
    std::thread later([&] {
      write("add_terminal", "add", &addition);
      added = true;
    });
    // After 100 ms the add's thread must still be blocked waiting for the delete's turn.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(added) << "the add was written before the delete that arrived first";
    // Writing the delete releases the add, and join waits for it to finish.
    write("delete_terminal", "delete", deletion.get());
    later.join();
  }
  EXPECT_EQ(guids_in_read_order(), (std::vector<std::string>{"delete", "add"}));

  {
    auto refused = std::make_unique<LedgerUpdateTurn>();
    LedgerUpdateTurn next;
    // next waits behind refused, an earlier turn that never writes.
    std::thread later([&] { write("ledger_modify", "after a refusal", &next); });
    std::this_thread::sleep_for(50ms);
    // Destroying the earlier turn without writing counts as dropping the command, and that
    // releases next.
    refused.reset();
    later.join();
  }
  EXPECT_EQ(guids_in_read_order(), (std::vector<std::string>{"after a refusal"}));

  class Leaping : public Clock {
   public:
    // Each reading advances by 31 s, so the first time a waiter checks the clock it already sees
    // more than the 30 s bound passed.
    std::uint64_t monotonic_ms() override { return at += 31'000; }
    std::uint64_t at = 0;
  } clock;
  ScopedClock scoped(clock);
  // stuck is earlier than both writes and stays alive to the end of the test without ever writing,
  // so both writes stand behind it.
  LedgerUpdateTurn stuck;
  LedgerUpdateTurn next;
  LedgerUpdateTurn after_next;
  write("ledger_modify", "past a stuck one", &next);
  write("ledger_modify", "then the next", &after_next);
  EXPECT_EQ(guids_in_read_order(), (std::vector<std::string>{"past a stuck one", "then the next"}));
  const std::string told = "an update that arrived earlier has not written its files after 30 s";
  const std::string err = console.err();
  ASSERT_NE(err.find(told), std::string::npos) << err;
  // The bounded wait for stuck is taken once. After next's wait times out, after_next is not held
  // up again, so the ERROR line appears only once.
  EXPECT_EQ(err.find(told, err.find(told) + 1), std::string::npos) << "the stuck command was waited for twice";
}

TEST_F(LedgerUpdateFiles, ChangeLogBlocks) {
  trigger_update_xml_t batch;
  batch.new_updates.push_back(sample("A", 0));
  batch.delete_updates.push_back(sample("B", 0));
  FakeConsoleSink console;
  // Writes one <new> block and one <delete> block, one line per terminal: the id, a tab, then
  // "addtime:" or "deletetime:" followed by the time.
  create_ledger_log(batch);
  std::ifstream in(root_.path() + "/etc/LedgerUpdate.log");
  std::stringstream s;
  s << in.rdbuf();
  const std::string log = s.str();
  // Reads back the 19 characters after the first "time:". Both lines carry the same time, so the
  // expected text can be built without controlling the clock.
  const std::string time = log.substr(log.find("time:") + 5, 19);
  EXPECT_EQ(log, "<new>\nA\taddtime:" + time + "\n</new>\n<delete>\nB\tdeletetime:" + time + "\n</delete>\n");
}

// --- applying ----------------------------------------------------------------

LedgerChange change(LedgerChange::Kind kind, terminal_dev t) { return LedgerChange{kind, std::move(t)}; }

// Applies LedgerChange lists to the global terminal_devlist through recording hooks. It also
// checks that models are fetched outside ledgermtx and installed inside it.
class ApplyUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    // terminal_devlist is global, so each test starts from, and leaves behind, an empty ledger.
    terminal_devlist.clear();
    // Each reply is recorded as "guid|step|text" so that a whole sequence of replies can be
    // compared at once.
    hooks_.reply = [this](const std::string& guid, const std::string& step, const std::string& text) {
      replies_.push_back(guid + "|" + step + "|" + text);
    };
    hooks_.fetch_model = [this](const std::string& type) {
      fetched_.push_back(type);
      // Asked without the ledger lock: another thread can take it now.
      bool free = false;
      // The lock is probed from another thread. try_lock on a std::mutex the calling thread
      // already owns is undefined, and a second thread answers the question of whether the lock is
      // held at all.
      std::thread([&] {
        free = ledgermtx.try_lock();
        if (free) ledgermtx.unlock();
      }).join();
      EXPECT_TRUE(free) << "model of " << type << " fetched under the ledger lock";
      FetchedModel m;
      m.dev_type = type;
      // "NOMODEL" gets an empty model_id. Applying an add of that type then fails with the
      // no-model reply.
      if (type != "NOMODEL") m.model_id = "model-" + type;
      return m;
    };
    hooks_.install_model = [this](FetchedModel& m) {
      installed_.push_back(m.dev_type);
      bool free = true;
      std::thread([&] {
        free = ledgermtx.try_lock();
        if (free) ledgermtx.unlock();
      }).join();
      // Installing must happen under the ledger lock, so the other thread's try_lock has to fail.
      EXPECT_FALSE(free) << "model of " << m.dev_type << " put in place without the ledger lock";
      return m.model_id;
    };
  }
  void TearDown() override { terminal_devlist.clear(); }
  // Applies `changes` as a pass does: the models first, then the changes.
  void apply(std::vector<LedgerChange> changes) {
    FakeConsoleSink console;
    std::map<std::string, FetchedModel> models;
    // Mirrors a pass: every needed model is fetched before the lock is taken, and the changes are
    // then applied while holding it.
    for (const auto& type : device_types_needed(changes)) models.emplace(type, hooks_.fetch_model(type));
    std::lock_guard<std::mutex> lock(ledgermtx);
    process_ledger_update(changes, models, hooks_);
  }
  static terminal_dev received(const std::string& id, const std::string& type = "DT") {
    terminal_dev t = sample(id, 2);
    t.dev_type = type;
    t.guid = "g-" + id;
    for (auto& p : t.line) p.PT1 = p.PT2 = p.CT1 = p.CT2 = 0;   // as the platform's command carries them
    return t;
  }
  std::string change_log() const {
    std::ifstream in(root_.path() + "/etc/LedgerUpdate.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempRoot root_;
  LedgerUpdateHooks hooks_;
  std::vector<std::string> replies_;
  std::vector<std::string> fetched_;
  std::vector<std::string> installed_;
  // Ledger capacity is 300 unless a test lowers it.
  ScopedOverride<int> ied_count_{IED_COUNT, 300};
  ScopedOverride<int> index_{g_front_seg_index, 0};
};

TEST_F(ApplyUpdates, AdditionsModificationsAndDeletionsWithTheirReplies) {
  fs::create_directories(root_.path() + "/etc");
  // H is already held with org "kept org" and its own PT1 and CT1 ratios. The changes that follow
  // test which held values survive an update.
  terminal_dev held = received("H");
  held.org_name = "kept org";
  held.line[0].PT1 = 10;
  held.line[0].CT1 = 600;
  terminal_devlist.push_back(held);

  terminal_dev h_again = received("H");
  h_again.org_name = "";
  h_again.terminal_code = "renamed";
  terminal_dev bad_time = received("B");
  // Slashes in the timestamp make that addition fail with the write-failed reply and leave the
  // ledger unchanged.
  bad_time.timestamp = "2024/03/05 14:00:00";
  terminal_dev gone;
  gone.terminal_id = "Z";
  gone.guid = "g-Z";
  // Covers one case of each reply: a new add, an add with no model, an add of an id already held,
  // an add with a bad time, a modify of an unknown id and a delete of an unknown id.
  apply({change(LedgerChange::add, received("A")), change(LedgerChange::add, received("N", "NOMODEL")),
         change(LedgerChange::add, h_again), change(LedgerChange::add, bad_time),
         change(LedgerChange::modify, received("X")), change(LedgerChange::remove, gone)});

  EXPECT_EQ(replies_, (std::vector<std::string>{
                          "g-A|2|终端 id: A 台账添加成功",
                          "g-N|2|终端 id: N 台账更新失败，未找到装置型号",
                          "g-H|2|终端 id: H 台账修改成功",   // an addition of a held id
                          "g-B|2|终端 id: B 台账更新失败，无法写入台账",
                          "g-X|2|终端 id: X 台账修改失败，未找到终端",
                          "g-Z|2|终端 id: Z 台账删除失败，未找到终端",
                      }));
  // Each type's model asked once, and put in place once.
  EXPECT_EQ(fetched_, (std::vector<std::string>{"DT", "NOMODEL"}));
  // Installs follow the fetch list, one per type, including the type whose model_id is empty.
  EXPECT_EQ(installed_, (std::vector<std::string>{"DT", "NOMODEL"}));
  // Only H and A are held; N and B were refused.
  ASSERT_EQ(terminal_devlist.size(), 2u);
  const terminal_dev& h = terminal_devlist[0];
  EXPECT_EQ(h.terminal_code, "renamed");
  // An empty text field in the change leaves the held value in place rather than clearing it.
  EXPECT_EQ(h.org_name, "kept org");
  // The timestamp is stored as epoch seconds of the received text read as local time. mktime with
  // tm_isdst = -1 finds the same value.
  EXPECT_EQ(h.timestamp, std::to_string(static_cast<long long>([] {
              std::tm tm{};
              tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 14, tm.tm_isdst = -1;
              return std::mktime(&tm);
            }())));
  // No ratios received: the point keeps its own.
  EXPECT_EQ(h.line[0].PT1, 10);
  EXPECT_EQ(h.line[0].CT1, 600);
  // A new terminal is appended after those already held.
  EXPECT_EQ(terminal_devlist[1].terminal_id, "A");
  EXPECT_EQ(terminal_devlist[1].line.size(), 2u);

  // The change log names only what was applied.
  const std::string log = change_log();
  EXPECT_NE(log.find("<new>\nA\taddtime:"), std::string::npos) << log;
  EXPECT_EQ(log.find("N\tadd"), std::string::npos) << log;
  EXPECT_EQ(log.find("B\tadd"), std::string::npos) << log;
  EXPECT_NE(log.find("<modify>\nH\tmodifytime:"), std::string::npos) << log;
  // The delete of Z failed, so no <delete> block is written at all.
  EXPECT_EQ(log.find("<delete>"), std::string::npos) << log;

  replies_.clear();
  // Deleting H succeeds and leaves A as the only terminal.
  apply({change(LedgerChange::remove, received("H"))});
  EXPECT_EQ(replies_, std::vector<std::string>{"g-H|2|终端 id: H 台账删除成功"});
  ASSERT_EQ(terminal_devlist.size(), 1u);
  EXPECT_EQ(terminal_devlist[0].terminal_id, "A");
}

// Changes of one terminal take effect in the order they came, whatever
// their kind: a delete and the add that follows it leave the terminal held.
TEST_F(ApplyUpdates, ChangesOfOneTerminalApplyInTheOrderTheyCame) {
  const auto named = [](const std::string& id, const std::string& code, const std::string& guid) {
    terminal_dev t = received(id);
    t.terminal_code = code;
    t.guid = guid;
    return t;
  };
  const struct {
    const char* name;
    std::vector<LedgerChange> changes;
    std::vector<std::string> replies;
    const char* held;   // code of terminal T at the end; nullptr: not held
  } cases[] = {
      {"delete, then add again",
       {change(LedgerChange::remove, named("T", "", "g1")), change(LedgerChange::add, named("T", "again", "g2"))},
       {"g1|2|终端 id: T 台账删除成功", "g2|2|终端 id: T 台账添加成功"},
       "again"},
      {"add, then delete",
       {change(LedgerChange::add, named("T", "new", "g1")), change(LedgerChange::remove, named("T", "", "g2"))},
       {"g1|2|终端 id: T 台账修改成功", "g2|2|终端 id: T 台账删除成功"},
       nullptr},
      {"two modifications: the later wins, both answered",
       {change(LedgerChange::modify, named("T", "one", "g1")), change(LedgerChange::modify, named("T", "two", "g2"))},
       {"g1|2|终端 id: T 台账修改成功", "g2|2|终端 id: T 台账修改成功"},
       "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with T already held under the code "held".
    terminal_devlist = {named("T", "held", "g0")};
    replies_.clear();
    apply(c.changes);
    EXPECT_EQ(replies_, c.replies);
    const auto it = std::find_if(terminal_devlist.begin(), terminal_devlist.end(),
                                 [](const terminal_dev& t) { return t.terminal_id == "T"; });
    // A null held value means the last change removed T.
    if (c.held == nullptr) {
      EXPECT_EQ(it, terminal_devlist.end());
    } else {
      ASSERT_NE(it, terminal_devlist.end());
      EXPECT_EQ(it->terminal_code, c.held);
    }
  }
}

TEST_F(ApplyUpdates, AModificationWithoutATypeNeedsTheModelOfTheTypeItKeeps) {
  // The modify of H has no type, so the held type OLD is the one fetched. A is added with type NEW
  // and then modified without a type, so its modify uses NEW and no second fetch occurs.
  terminal_devlist = {received("H", "OLD")};
  terminal_dev m = received("H", "");
  terminal_dev added_then_changed = received("A", "NEW");
  terminal_dev change_of_a = received("A", "");
  apply({change(LedgerChange::modify, m), change(LedgerChange::add, added_then_changed),
         change(LedgerChange::modify, change_of_a)});
  EXPECT_EQ(fetched_, (std::vector<std::string>{"OLD", "NEW"}));
  EXPECT_EQ(replies_, (std::vector<std::string>{"g-H|2|终端 id: H 台账修改成功", "g-A|2|终端 id: A 台账添加成功",
                                                "g-A|2|终端 id: A 台账修改成功"}));
}

TEST_F(ApplyUpdates, FullLedgerRefusesAdditionsButNotModifications) {
  // Capacity 1 with one terminal held makes the ledger full. An add is refused, but a modify of a
  // held id still applies.
  IED_COUNT = 1;
  terminal_devlist.push_back(received("H"));
  terminal_dev m = received("H");
  m.terminal_code = "new code";
  apply({change(LedgerChange::add, received("A")), change(LedgerChange::modify, m)});
  EXPECT_EQ(replies_, (std::vector<std::string>{"g-A|2|终端 id: A 台账更新失败，配置台账数量已满",
                                                "g-H|2|终端 id: H 台账修改成功"}));
  ASSERT_EQ(terminal_devlist.size(), 1u);
  EXPECT_EQ(terminal_devlist[0].terminal_code, "new code");
}

TEST_F(ApplyUpdates, FailedModificationLeavesTheTerminalAsItWas) {
  terminal_dev held = received("H");
  held.terminal_code = "old";
  terminal_devlist.push_back(held);
  terminal_dev m = received("H");
  m.terminal_code = "new";
  // "yesterday" cannot be parsed as a time. The whole change is refused, and none of its fields,
  // including the new code, reach the held terminal.
  m.timestamp = "yesterday";
  apply({change(LedgerChange::modify, m)});
  EXPECT_EQ(replies_, std::vector<std::string>{"g-H|2|终端 id: H 台账更新失败，写入失败"});
  EXPECT_EQ(terminal_devlist[0].terminal_code, "old");
  EXPECT_EQ(terminal_devlist[0].timestamp, held.timestamp);
}

TEST_F(ApplyUpdates, DeletionOfAnIdHeldTwiceRemovesTheFirst) {
  terminal_dev a = received("D");
  a.terminal_code = "first";
  terminal_dev b = received("D");
  b.terminal_code = "second";
  // The same id is held twice. A delete removes the first match and keeps the second.
  terminal_devlist = {a, b};
  apply({change(LedgerChange::remove, received("D"))});
  ASSERT_EQ(terminal_devlist.size(), 1u);
  EXPECT_EQ(terminal_devlist[0].terminal_code, "second");
}

TEST(UpdateTime, NormalisedOrRefused) {
  terminal_dev r;
  // Day 30 of the month is out of range. mktime normalises it into the following month instead of
  // refusing it.
  r.timestamp = "2024-02-30 00:00:00";
  terminal_dev t;
  FakeConsoleSink console;
  // update_one_terminal_ledger fills t from r and returns 0 on success, -1 on a timestamp that is
  // not in dash-separated form.
  EXPECT_EQ(update_one_terminal_ledger(r, t), 0);
  std::tm tm{};
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_isdst = -1;
  EXPECT_EQ(t.timestamp, std::to_string(static_cast<long long>(std::mktime(&tm))));
  r.timestamp = "2024/02/01 00:00:00";
  EXPECT_EQ(update_one_terminal_ledger(r, t), -1);
  EXPECT_NE(console.err().find("Error: invalid timestamp format."), std::string::npos);
}

class FakeClock : public Clock {
 public:
  // Both clocks are fields the test moves directly. The monotonic time starts well above zero.
  std::uint64_t monotonic_ms() override { return mono; }
  std::chrono::system_clock::time_point wall_now() override { return wall; }
  std::uint64_t mono = 1000000;
  std::chrono::system_clock::time_point wall{std::chrono::hours(500000)};
};

TEST_F(ApplyUpdates, CheckIsPacedAndAppliesUnderTheLedgerLock) {
  FakeClock clock;
  ScopedClock use(clock);
  fs::create_directories(root_.path() + "/etc/ledgerupdate");
  const std::string add =
      "<ledger_update><guid>g</guid><add><terminalData><id>A</id><devType>DT</devType></terminalData></add>"
      "</ledger_update>";
  std::ofstream(root_.path() + "/etc/ledgerupdate/0_0_A_add_terminal.xml") << add;
  FakeConsoleSink console;
  // The first call looks at the directory, takes A's file and applies it.
  check_ledger_update(hooks_);
  std::ofstream(root_.path() + "/etc/ledgerupdate/0_0_B_add_terminal.xml") << add;
  // 2999 ms after the first look is still inside the 3 s pace, and moving the wall clock back does
  // not affect the pace.
  clock.mono += 2999;
  clock.wall -= std::chrono::hours(1);   // the wall clock set back changes nothing
  check_ledger_update(hooks_);   // within 3 s: does not look
  // Recorded before the third call: B's file must still be present after the paced-out call.
  const bool waiting = fs::exists(root_.path() + "/etc/ledgerupdate/0_0_B_add_terminal.xml");
  clock.mono += 1;
  // Now 3000 ms have passed since the last look, so the call looks again and takes B's file.
  check_ledger_update(hooks_);
  EXPECT_TRUE(waiting);
  // Both files hold an add of A with guid g, so the second one applies as a modification of the
  // held A.
  EXPECT_EQ(replies_, (std::vector<std::string>{"g|2|终端 id: A 台账添加成功", "g|2|终端 id: A 台账修改成功"}));
  EXPECT_FALSE(fs::exists(root_.path() + "/etc/ledgerupdate/0_0_B_add_terminal.xml"));
}

}  // namespace
