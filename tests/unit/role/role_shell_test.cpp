// quarrin's test shell (no directory test, the shorter listing, the load
// test) and its event report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include <nlohmann/json.hpp>

#include "role/role_event_report.h"
#include "role/role_ledger.h"
#include "role/role_shell.h"
#include "role/role_table.h"
#include "ledger/web_client.h"
#include "shell/load_test_control.h"
#include "shell/shell_interpreter.h"
#include "support/console_capture.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace {

// Carriage return followed by the ANSI erase-to-end-of-line sequence; the interpreter's output
// lines begin with it, so expected texts are built from it.
const std::string kEl = "\r\033[K";

// The role's command table has no "getdir" entry, so the interpreter answers "Unknown command"
// with a fresh prompt, and help lists the shorter set.
TEST(RoleShell, NoDirectoryTestAndTheShorterListing) {
  FakeConsoleSink console;
  const std::vector<ShellCommand> table = role::shell_commands();
  LoadTestControl tests;
  ShellInterpreter interpreter(table, nullptr, tests);

  EXPECT_EQ(interpreter.run("getdir").text, kEl + "Unknown command\r\n> ");
  const std::string help = interpreter.run("help").text;
  EXPECT_EQ(help.find("rocketmq_test_getdir"), std::string::npos);
  // Matches the exact padding of a help row, so a change in column width fails this check.
  EXPECT_NE(help.find("rc               - Execute rocketmq_test_rc\r\n"), std::string::npos);

  {
    // A terminal whose middle point has an empty id; the global list is replaced under ledgermtx
    // because it is shared process state.
    terminal_dev dev;
    dev.terminal_id = "T1";
    dev.maxProcessNum = "2";
    for (const char* id : {"M1", "", "M3"}) {
      ledger_monitor m;
      m.monitor_id = id;
      m.terminal_id = "Sub";   // quarrin's form: the terminal's code
      dev.line.push_back(m);
    }
    std::lock_guard<std::mutex> lk(ledgermtx);
    terminal_devlist = {dev};
  }
  const std::string listing = interpreter.run("ledger T1").text;
  EXPECT_NE(listing.find(kEl + "|-- maxProcessNum: 2\n"), std::string::npos);
  EXPECT_NE(listing.find(kEl + "|-- line[0]:\n" + kEl + "    |-- monitor_id: M1\n"), std::string::npos);
  EXPECT_NE(listing.find(kEl + "|-- line[2]:\n"), std::string::npos);
  // The point with an empty id is skipped, but the others keep their original indices, so the
  // listing shows line[0] and line[2].
  EXPECT_EQ(listing.find("line[1]"), std::string::npos);
  // In quarrin's form the point's terminal_id is printed under the label terminal_code.
  EXPECT_NE(listing.find(kEl + "    |-- terminal_code: Sub\n"), std::string::npos);
  EXPECT_EQ(listing.find("mac"), std::string::npos);

  {
    // Emptied again so later tests start with no terminals.
    std::lock_guard<std::mutex> lk(ledgermtx);
    terminal_devlist.clear();
  }
}

// edit_sample puts the point id into the Monitor value and the given time into a TIME value
// followed by a comma. In the first case the space after "TIME": is dropped while the one after
// "Monitor": stays; text without these keys comes back unchanged.
TEST(RoleLoadTest, SampleEdits) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"Monitor": "old", "TIME": 5, "x": 1})", R"({"Monitor": "M7", "TIME":1700000000000, "x": 1})"},
      // Monitor as the last member, no TIME key: the point only.
      {R"({"a":1,"Monitor":"old"})", R"({"a":1,"Monitor":"M7"})"},
      // TIME without a comma after it keeps its value.
      {R"({"Monitor":"x","TIME":5})", R"({"Monitor":"M7","TIME":5})"},
      {"no keys", "no keys"},
  };
  for (const auto& c : cases) EXPECT_EQ(role::edit_sample(c.in, "M7", 1700000000000LL), c.out) << c.in;
}

// Phase detection works only when the first text is "1"; otherwise, or when no text is found in
// the name, the answer is "unknow". A is tried before B, so an empty A text, found in every name,
// wins.
TEST(RoleEventReport, PhaseLetterFromTheModelTexts) {
  const struct {
    role::PhaseTexts texts;
    std::string name;
    std::string phase;
  } cases[] = {
      {{"1", "PhsA", "PhsB", "PhsC"}, "rpt_PhsB_1", "B"},
      {{"1", "PhsA", "PhsB", "PhsC"}, "rpt_PhsC", "C"},
      {{"1", "PhsA", "PhsB", "PhsC"}, "rpt", "unknow"},
      {{"1", "", "PhsB", "PhsC"}, "rpt_PhsB", "A"},   // an empty text is in every name
      {{"0", "PhsA", "PhsB", "PhsC"}, "rpt_PhsA", "unknow"},
  };
  for (const auto& c : cases) EXPECT_EQ(role::qvvr_phase(c.texts, c.name), c.phase) << c.name;
}

TEST(RoleEventReport, ReportMembers) {
  const auto j = nlohmann::json::parse(role::build_qvvr_report(220.0, 180.0, 1210001, "qvvrtest123", "B",
                                                               1730894400, "/comtrade/"));
  EXPECT_EQ(j["monitorId"], "qvvrtest123");
  EXPECT_EQ(j["phase"], "B");
  EXPECT_EQ(j["eventType"], 1210001);
  EXPECT_EQ(j["wavePath"], "/comtrade/");
  EXPECT_EQ(j["amplitude"], 220.0);
  // Exactly seven members, so adding or dropping one fails this check.
  EXPECT_EQ(j.size(), 7u);
  // Only the first four characters of the formatted start time are pinned.
  EXPECT_EQ(j["startTime"].get<std::string>().substr(0, 4), "1970");
}

// An empty point id makes the call return false, and the notice is the only output.
TEST(RoleEventReport, EmptyPointIdPostsNothing) {
  FakeConsoleSink console;
  EXPECT_FALSE(role::transfer_json_qvvr_data(1, 0, 1, 1, 0, 0, 1, "", "", "", "", "01"));
  EXPECT_EQ(console.out(), "mp_id is null\n");
}

}  // namespace

namespace {

// quarrin's report goes through the shared flow with its own hook: cached
// under the point's name, and a refusal counts as no answer.
TEST(RoleEventReport, OutcomesThroughTheSharedCache) {
  TempRoot root;
  ScopedOverride<std::string> url{WEB_EVENT, "event"};
  // Fixes the POSIX time zone so the time part of the cached file name does not depend on the
  // host.
  setenv("TZ", "CST-8", 1);
  tzset();
  // "<event>.<owner>.<sequence number>.txt"
  const std::string event = "qvvrtest123-20241106200000000-1210001.";
  // Counts cache files whose names begin with the event prefix; an absent directory counts as
  // zero.
  const auto cached_files = [&] {
    std::size_t n = 0;
    if (std::filesystem::is_directory(root.path() + "/dat/qvvr"))
      for (auto& e : std::filesystem::directory_iterator(root.path() + "/dat/qvvr"))
        n += e.path().filename().string().rfind(event, 0) == 0 ? 1 : 0;
    return n;
  };
  // Only status 0 and the 503 refusal make the call return true; a 200 reply that is not JSON
  // still leaves a cached copy, and only a JSON reply leaves none.
  struct Case {
    const char* what;
    long status;
    const char* reply;
    bool kept_for_no_answer;
    bool cached;
  } cases[] = {
      {"no answer", 0, "", true, true},
      {"refused", 503, R"({"code":"503"})", true, true},
      {"not JSON", 200, "busy", false, true},
      {"delivered", 200, "{}", false, false},
  };
  for (const auto& c : cases) {
    // Cleared per case so each count covers only that case's file.
    std::filesystem::remove_all(root.path() + "/dat/qvvr");
    std::vector<std::string> posted;
    // The fake records each posted body and answers with the case's status and reply, capturing c
    // and posted by reference.
    set_json_transport_for_test([&](const std::string&, const std::string&, const std::string& body,
                                    std::string& reply) -> long {
      posted.push_back(body);
      reply = c.reply;
      return c.status;
    });
    bool kept = false;
    // quiet captures what the call prints so the last check can look for the response line.
    const std::string out = quiet([&] { kept = role::transfer_json_qvvr_data(1, 0, 220.0, 180.0, 1730894400000LL,
                                                                             0, 1210001, "", "/w/", "qvvrtest123",
                                                                             "unknow", "01"); });
    EXPECT_EQ(kept, c.kept_for_no_answer) << c.what;
    EXPECT_EQ(cached_files(), c.cached ? 1u : 0u) << c.what;
    // Every outcome, no answer included, posts the body first.
    ASSERT_FALSE(posted.empty()) << c.what;
    EXPECT_EQ(nlohmann::json::parse(posted[0])["monitorId"], "qvvrtest123") << c.what;
    // A refusal is not shown as an answer.
    EXPECT_EQ(out.find("current qvvr handle response") == std::string::npos, c.kept_for_no_answer) << c.what << out;
  }
  // Cleared because the fake refers to locals of this test that end when it returns.
  set_json_transport_for_test({});
  // Removes the TZ setting and reloads the zone so later tests see the default.
  unsetenv("TZ");
  tzset();
}

}  // namespace
