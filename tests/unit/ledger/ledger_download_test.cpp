/*
 * Tests the ledger download end to end: building the request body, reading terminals from the
 * reply, choosing this process's share by g_front_seg_index, retrying, falling back to the cached
 * ledger file, storing that cache, and filling terminal_devlist. ScriptedService stands in for the
 * web transport. WaitCountingClock replaces the process clock, so the wait between failed passes
 * returns at once and is counted. Cache files live under the fixture's TempRoot in dat/ledger, and
 * g_front_seg_index is restored after each test.
 */
#include "ledger/ledger_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/process_globals.h"
#include "ledger/web_client.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Replies the web service gives, one per request; the last one repeats.
struct ScriptedService {
  std::vector<std::string> replies;
  std::vector<std::string> bodies;
  size_t next = 0;
  long operator()(const std::string&, const std::string&, const std::string& body, std::string& reply) {
    bodies.push_back(body);
    // Once next passes the end, the last reply is given every time: with four replies and next at
    // 6, index 3 is used.
    reply = replies.empty() ? "" : replies[std::min(next, replies.size() - 1)];
    ++next;
    // An empty reply returns status 0, which counts as a failed request.
    return reply.empty() ? 0 : 200;
  }
};

// The process clock during a test: the 300 s wait between failed passes
// returns at once, counted, and runs the test's step for that moment.
struct WaitCountingClock : Clock {
  std::function<void()> on_sleep;
  // Ignores the duration and the stop flag and returns at once, so a test never really waits.
  bool sleep_for(std::chrono::milliseconds, const std::atomic<bool>*) override {
    on_sleep();
    return false;
  }
};

class LedgerDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    set_json_transport_for_test([this](auto&&... a) { return service(a...); });
    clock.on_sleep = [this] {
      ++waits;
      if (on_wait) on_wait();
      // More than three waits throws, so a test that never receives a usable reply ends instead of
      // looping.
      if (waits > 3) throw std::runtime_error("test: too many waits");
    };
  }
  void TearDown() override { set_json_transport_for_test({}); }
  size_t cache_files() const {
    const fs::path dir = fs::path(root.path()) / "dat/ledger";
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    // Only names containing "_ledger.txt" count, so unrelated files in the directory are left out.
    for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find("_ledger.txt") != std::string::npos;
    return n;
  }

  TempRoot root;
  ScriptedService service;
  int waits = 0;
  std::function<void()> on_wait;
  WaitCountingClock clock;
  // Declared after clock, so it is destroyed first and the clock outlives its installation.
  ScopedClock clock_in_use{clock};
  ScopedOverride<int> index{g_front_seg_index};
};

std::string ledger(const json& terminals) { return json{{"code", "0"}, {"msg", "ok"}, {"data", terminals}}.dump(); }

// "node" is the terminal's process number; it becomes processNo and decides which process takes
// the terminal.
json terminal(const std::string& id, const json& node) {
  return {{"id", id}, {"ip", "00-B7-8D-00-00-01"}, {"name", "T" + id}, {"devType", "PQ"}, {"node", node}};
}

// Strings come back as they are and integers in full beyond 32 bits. Floats get six decimals.
// Booleans, null, arrays, objects and missing keys all give "N/A".
TEST(LedgerMemberText, ConvertsEveryJsonType) {
  const json obj = {{"s", "abc"},       {"i", -7},      {"big", 5000000000LL}, {"u", 4294967296ULL},
                    {"f", 5.5},         {"t", true},    {"n", nullptr},        {"a", json::array()},
                    {"o", json::object()}};
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"s", "abc"}, {"i", "-7"},  {"big", "5000000000"}, {"u", "4294967296"}, {"f", "5.500000"},
               {"t", "N/A"}, {"n", "N/A"}, {"a", "N/A"},          {"o", "N/A"},        {"missing", "N/A"}};
  for (const auto& c : cases) EXPECT_EQ(ledger_member_text(obj, c.key), c.text) << c.key;
}

TEST(LedgerTerminalFromJson, PointsRatiosAndTenPointLimit) {
  json t = terminal("D1", 3);
  json points = json::array();
  for (int i = 0; i < 12; ++i) {
    // Only the first point gets ct1; the others show that a missing ratio reads as 0.
    points.push_back({{"id", "P" + std::to_string(i)}, {"lineNo", i + 1}, {"ptType", "0"}, {"ct2", 5}, {"pt1", 10000.5}});
  }
  points[0]["ct1"] = 600;
  t["monitorData"] = points;
  const terminal_dev dev = ledger_terminal_from_json(t);
  EXPECT_EQ(dev.processNo, "3");
  EXPECT_EQ(dev.addr_str, "00-B7-8D-00-00-01");
  // Twelve points are sent; only the first ten are kept.
  ASSERT_EQ(dev.line.size(), 10u);
  EXPECT_EQ(dev.line[0].CT1, 600);
  EXPECT_EQ(dev.line[1].CT1, 0);   // missing ratio
  EXPECT_EQ(dev.line[1].CT2, 5);
  EXPECT_EQ(dev.line[1].PT1, 10000.5);
  EXPECT_EQ(dev.line[9].monitor_id, "P9");
  // logical_device_seq comes from lineNo, which is i + 1, giving 10 for index 9.
  EXPECT_EQ(dev.line[9].logical_device_seq, "10");
  EXPECT_EQ(dev.line[0].voltage_level, "N/A");

  // A monitorData that is no array gives no points. A boolean name and a missing id read as "N/A"
  // rather than failing the terminal.
  json odd = terminal("D2", 1);
  odd["monitorData"] = "not an array";
  odd["name"] = true;
  odd.erase("id");
  const terminal_dev dev2 = ledger_terminal_from_json(odd);
  EXPECT_TRUE(dev2.line.empty());
  EXPECT_EQ(dev2.terminal_code, "N/A");
  EXPECT_EQ(dev2.terminal_id, "N/A");
}

TEST_F(LedgerDownload, RequestBodyEscapesIpAndInsertsRunFlag) {
  ScopedOverride ip(FRONT_IP, std::string("10.0.0.\"1"));
  ScopedOverride status(TERMINAL_STATUS, std::string("[0,1]"));
  // FRONT_IP is escaped as a JSON string, while TERMINAL_STATUS is inserted as raw JSON for
  // runFlag.
  EXPECT_EQ(build_ledger_request_body(), R"({"ip":"10.0.0.\"1","runFlag":[0,1]})");
}

TEST_F(LedgerDownload, OwnershipByProcessIndex) {
  // Index 0 takes every terminal whose node reads as a number; other indexes take only nodes equal
  // to them. C ("x") and D (no node) are never taken, and 42 is no object. E appears for nodes 1
  // and 2: index 0 keeps it, index 2 takes the later one, and at index 1 the node-2 copy removes
  // the earlier one.
  const std::string reply = ledger(json::array({terminal("A", "2"), terminal("B", 1), terminal("C", "x"),
                                                json::object({{"id", "D"}}), 42, terminal("E", "1"),
                                                terminal("E", "2")}));
  struct Case {
    int index;
    std::vector<std::string> ids;
  } cases[] = {{0, {"A", "B", "E"}}, {1, {"B"}}, {2, {"A", "E"}}, {3, {}}};
  for (const auto& c : cases) {
    g_front_seg_index = c.index;
    service.replies = {reply};
    std::map<std::string, terminal_dev> devs;
    ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
    std::vector<std::string> ids;
    for (auto& [id, d] : devs) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << "index " << c.index;
  }
}

TEST_F(LedgerDownload, DuplicateForAnotherProcessRemovesEarlierEntry) {
  g_front_seg_index = 1;
  // A for node 1 is taken first; the later A for node 2 removes it, leaving nothing.
  service.replies = {ledger(json::array({terminal("A", "1"), terminal("A", "2")}))};
  std::map<std::string, terminal_dev> devs;
  ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
  EXPECT_TRUE(devs.empty());
}

TEST_F(LedgerDownload, FourFailuresThenCache) {
  g_front_seg_index = 2;
  root.write("dat/ledger/20240101000000_ledger.txt", ledger(json::array({terminal("CACHED", "2")})));
  // Four unusable replies: empty, not JSON, an empty data array, and data that is no array. After
  // the fourth, the cache is read without any wait.
  service.replies = {"", "not json", ledger(json::array()), R"({"data":{}})"};
  std::map<std::string, terminal_dev> devs;
  ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
  EXPECT_EQ(service.next, 4u);
  EXPECT_EQ(waits, 0);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_TRUE(devs.count("CACHED"));
  EXPECT_EQ(cache_files(), 1u);   // a ledger from the cache is not stored again
}

TEST_F(LedgerDownload, WaitsAndStartsAgainWithoutUsableCache) {
  g_front_seg_index = 1;
  // A cached ledger with no terminals is unusable too. After four failed requests the test waits
  // once; on_wait then puts in a good reply, which the fifth request receives.
  root.write("dat/ledger/20240101000000_ledger.txt", R"({"data":[]})");
  service.replies = {""};
  on_wait = [this] { service.replies = {ledger(json::array({terminal("LATE", "1")}))}; };
  std::map<std::string, terminal_dev> devs;
  ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(service.next, 5u);
  EXPECT_TRUE(devs.count("LATE"));
}

// A number too large for a double makes the parser throw something other
// than a syntax error; the reply or cache is unusable, not fatal.
TEST_F(LedgerDownload, OutOfRangeNumbersMakeAReplyUnusable) {
  g_front_seg_index = 2;
  // A bare out-of-range number, and a reply whose point ratio overflows. Each is also written as
  // the cache, so neither source helps and one wait follows.
  for (const char* bad : {"1e400", R"({"data":[{"id":"A","node":"2","monitorData":[{"pt1":-1e999}]}]})"}) {
    SCOPED_TRACE(bad);
    // Resetting the service restarts next and bodies for each case.
    service = {};
    service.replies = {bad};
    waits = 0;
    root.write("dat/ledger/20240101000000_ledger.txt", bad);
    on_wait = [this] { service.replies = {ledger(json::array({terminal("LATE", "2")}))}; };
    std::map<std::string, terminal_dev> devs;
    ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(devs.count("LATE"));
  }
}

TEST_F(LedgerDownload, EmptyBodyIsRefused) {
  std::map<std::string, terminal_dev> devs;
  // An empty body returns 1 before any request is made.
  EXPECT_EQ(terminal_ledger_web(devs, ""), 1);
  EXPECT_EQ(service.next, 0u);
}

TEST_F(LedgerDownload, CacheStoredByProcessZeroAndOneOnly) {
  const std::string reply = ledger(json::array({terminal("A", "1")}));
  for (int index : {0, 1, 2}) {
    // Removing dat between rounds lets each index start with no cache.
    fs::remove_all(fs::path(root.path()) / "dat");
    g_front_seg_index = index;
    service.replies = {reply};
    std::map<std::string, terminal_dev> devs;
    ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
    // Indexes 0 and 1 store the reply as the cache; index 2 stores none.
    EXPECT_EQ(cache_files(), index == 2 ? 0u : 1u) << "index " << index;
    if (index != 2) {
      EXPECT_EQ(read_latest_ledger_file(), reply);
    }
  }
}

TEST_F(LedgerDownload, StoreKeepsOnlyTheNewestFile) {
  root.write("dat/ledger/20200101000000_ledger.txt", "old");
  root.write("dat/ledger/other.txt", "unrelated");
  // Each store removes older *_ledger.txt files but leaves unrelated files. Storing empty text
  // stores nothing and keeps "second".
  save_ledger_json("first");
  save_ledger_json("second");
  save_ledger_json("");   // stores nothing
  EXPECT_EQ(cache_files(), 1u);
  EXPECT_EQ(read_latest_ledger_file(), "second");
  EXPECT_TRUE(fs::exists(fs::path(root.path()) / "dat/ledger/other.txt"));
}

TEST_F(LedgerDownload, FailedStoreKeepsTheOldCache) {
  root.write("dat/ledger/20200101000000_ledger.txt", "old");
  // The write fails as on a full disk.
  set_atomic_write_failure_for_test("No space left on device");
  save_ledger_json("new");
  // Cleared so later writes succeed again.
  set_atomic_write_failure_for_test(nullptr);
  EXPECT_EQ(read_latest_ledger_file(), "old");
}

TEST_F(LedgerDownload, ProcessListCount) {
  // A missing file gives -1.
  EXPECT_EQ(get_max_stat_data_index(root.path() + "/etc/runtime.cf"), -1);
  root.write("etc/runtime.cf",
             "/x/quarrin -d cfg_stat_data -s 1_3 &\n"
             "/x/quarrin -d cfg_stat_data -s 2_3\n"
             "/x/quarrin -d cfg_3s_data -s 9_9\n"
             "/x/quarrin -d cfg_stat_data -s 3_3 -x 7_8\n");
  // Only cfg_stat_data lines count, so the 9_9 of cfg_3s_data does not raise the result.
  EXPECT_EQ(get_max_stat_data_index(root.path() + "/etc/runtime.cf"), 3);
  root.write("etc/runtime.cf", "/x/quarrin -d cfg_stat_data -s abc\n");
  // An -s value that does not read as a number gives -1, as a missing file does.
  EXPECT_EQ(get_max_stat_data_index(root.path() + "/etc/runtime.cf"), -1);
}

TEST_F(LedgerDownload, FillsTerminalDevlistInIdOrderAndFlagsDelta) {
  g_front_seg_index = 0;
  json b = terminal("B", "1");
  b["monitorData"] = json::array({{{"id", "PB"}, {"ptType", "1"}}});
  json a = terminal("A", "1");
  a["monitorData"] = json::array({{{"id", "PA"}, {"ptType", "0"}}});
  service.replies = {ledger(json::array({b, a}))};
  {
    std::lock_guard<std::mutex> lock(ledgermtx);
    // The stale entry must be replaced, not kept.
    terminal_devlist.assign(1, terminal_dev{});
    isdelta_flag = 0;
  }
  ASSERT_EQ(parse_device_cfg_web(), 0);
  std::lock_guard<std::mutex> lock(ledgermtx);
  ASSERT_EQ(terminal_devlist.size(), 2u);
  EXPECT_EQ(terminal_devlist[0].terminal_id, "A");
  EXPECT_EQ(terminal_devlist[1].terminal_id, "B");
  // terminal_devlist ends up in id order, A before B, although the reply lists B first, and
  // isdelta_flag is set.
  EXPECT_EQ(isdelta_flag, 1);
  // These globals are not restored by the fixture, so the test resets them itself.
  isdelta_flag = 0;
  terminal_devlist.clear();
}

}  // namespace

// The cap counts this process's terminals, after the share is taken: other
// processes' terminals before them cost nothing, and what is said about
// elements not taken is bounded too.
TEST_F(LedgerDownload, TerminalsOfThisProcessBeyondTheLimitAreSkippedWithOneLine) {
  g_front_seg_index = 1;
  json data = json::array();
  // The non-object elements outnumber kMaxLedgerNotes by 200. Only that many are reported one by
  // one, and the rest are reported in one summary.
  for (size_t i = 0; i < kMaxLedgerNotes + 200; ++i) data.push_back(0);
  for (size_t i = 0; i < 30000; ++i) data.push_back(terminal("O" + std::to_string(i), "2"));
  data.push_back(terminal("FIRST", "1"));
  // FIRST plus T1 to T(kMaxLedgerItems-1) is exactly kMaxLedgerItems terminals of this process.
  // The remaining 499 T's plus BEYOND make the 501 skipped. The 30000 node-2 terminals before them
  // do not count toward the cap.
  for (size_t i = 1; i < kMaxLedgerItems + 500; ++i) data.push_back(terminal("T" + std::to_string(i), "1"));
  data.push_back(terminal("BEYOND", "1"));
  service.replies = {ledger(data)};
  std::map<std::string, terminal_dev> devs;
  FakeConsoleSink console;
  ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
  const std::string err = console.err();
  EXPECT_EQ(devs.size(), kMaxLedgerItems);
  EXPECT_TRUE(devs.count("FIRST"));
  EXPECT_TRUE(devs.count("T" + std::to_string(kMaxLedgerItems - 1)));
  EXPECT_FALSE(devs.count("BEYOND"));
  EXPECT_NE(err.find("more than 20000 terminals of this process; 501 skipped"), std::string::npos);
  size_t invalid = 0;
  for (size_t at = err.find("Invalid item at index "); at != std::string::npos;
       at = err.find("Invalid item at index ", at + 1)) {
    ++invalid;
  }
  EXPECT_EQ(invalid, kMaxLedgerNotes);
  EXPECT_NE(err.find("Warning: 200 more elements of the ledger reply not taken, not shown"), std::string::npos);
}

// One byte that is not UTF-8 in one terminal's name used to cost the whole
// reply (refused four times, then the cache or a five-minute wait): now the
// name is read as device text and every terminal is taken.
TEST_F(LedgerDownload, ANameThatIsNotUtf8IsRepairedNotAReasonToRefuseTheReply) {
  g_front_seg_index = 1;
  json data = json::array();
  for (int i = 0; i < 20; ++i) data.push_back(terminal("T" + std::to_string(i), "1"));
  std::string text = ledger(data);
  // "TT7" is the name of terminal T7, so one non-UTF-8 byte is put inside one name.
  const auto at = text.find("\"TT7\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 5, "\"T\xffT7\"");
  service.replies = {text};
  std::map<std::string, terminal_dev> devs;
  FakeConsoleSink console;
  ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
  EXPECT_EQ(devs.size(), 20u);
  // The stray byte survives as escaped text in terminal_code.
  EXPECT_EQ(devs.at("T7").terminal_code, "T\\xffT7");
  EXPECT_NE(console.err().find("ledger reply: 1 text(s) that are not UTF-8 read as device text"), std::string::npos);
  EXPECT_EQ(console.err().find("parse error"), std::string::npos);
}

TEST_F(LedgerDownload, RepliesWithoutATerminalOrNestedTooDeepAreNotUsableNorCached) {
  g_front_seg_index = 1;
  // A reply nested 200000 levels deep is refused. The three replies after it hold only non-object
  // elements. Four unusable replies with no cache lead to one wait, and the fifth reply is taken
  // and cached.
  const std::string deep = R"({"code":)" + std::string(200000, '[') + std::string(200000, ']') +
                           R"(,"data":[{"id":"D","node":"1"}]})";
  service.replies = {deep, ledger(json::array({0, "x"})), ledger(json::array({0, "x"})),
                     ledger(json::array({0, "x"})), ledger(json::array({terminal("GOOD", "1")}))};
  std::map<std::string, terminal_dev> devs;
  FakeConsoleSink console;
  ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
  EXPECT_EQ(waits, 1);  // four unusable replies, no cache, one wait
  EXPECT_TRUE(devs.count("GOOD"));
  EXPECT_EQ(cache_files(), 1u);
}

TEST_F(LedgerDownload, ControlBytesInIdsAndMacTextsSkipTheirTerminalOrPoint) {
  g_front_seg_index = 0;
  json bad_id = terminal("B\x1b[2J\n", "1");
  json bad_mac = terminal("M", "1");
  bad_mac["ip"] = "00-B7\x7f";
  json bad_point = terminal("P", "1");
  // The point whose id ends in a carriage return is dropped, and its neighbours are kept.
  bad_point["monitorData"] = json::array({{{"id", "P-1"}}, {{"id", "P-2\r"}}, {{"id", "P-3"}}});
  service.replies = {ledger(json::array({terminal("GOOD", "1"), bad_id, bad_mac, bad_point}))};
  std::map<std::string, terminal_dev> devs;
  FakeConsoleSink console;
  ASSERT_EQ(terminal_ledger_web(devs, "{}"), 0);
  const std::string out = console.out();
  const std::string err = console.err();
  std::vector<std::string> ids;
  for (auto& [id, d] : devs) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"GOOD", "P"}));
  ASSERT_EQ(devs["P"].line.size(), 2u);
  EXPECT_EQ(devs["P"].line[0].monitor_id, "P-1");
  EXPECT_EQ(devs["P"].line[1].monitor_id, "P-3");
  // Error messages show control bytes as \x escapes, so the refused text can be reported without
  // being printed raw.
  EXPECT_NE(err.find("Error: ledger: terminal \"B\\x1b[2J\\x0a\" skipped, its id holds a control character\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("Error: ledger: terminal \"M\" skipped, its MAC text \"00-B7\\x7f\" holds a control character\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("Error: ledger: point \"P-2\\x0d\" of terminal \"P\" skipped, its id holds a control "
                     "character\n"),
            std::string::npos) << err;
  // Nothing of the refused texts reaches the console raw.
  for (const std::string& text : {out, err}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x7f'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}
