/*
 * Tests the JSON command parsers and callbacks for real-time data, recall, process control, log
 * control and ledger update, checking return values, console text, replies and files or other
 * effects. Replies are read from the shared send queue: take_replies parses each queued item,
 * returns its guid, step and result, and empties the queue under its mutex. The fixture drains the
 * queue in SetUp and TearDown and pins the instance, reply topic, segment index and INITFLAG
 * through ScopedOverride objects. In every test a step of "1" marks an acknowledgement and "2" a
 * refusal or failure. The ledger-update tests write into a temporary root and list files with
 * their 19-digit order field stripped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "events/recall.h"
#include "ledger/ledger_download.h"
#include "ledger/ledger_text_check.h"
#include "ledger/ledger_update_files.h"
#include "log/debug_upload.h"
#include "log/log.h"
#include "mq/commands/command_steps.h"
#include "mq/commands/ledger_update.h"
#include "mq/commands/log_control.h"
#include "mq/commands/process_control.h"
#include "mq/commands/realtime.h"
#include "mq/commands/recall.h"
#include "mq/process_exit.h"
#include "support/console_capture.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

using nlohmann::json;

namespace {

// Wraps a command the way the broker delivers it: the command is carried as a JSON string inside
// messageBody, so dump() escapes it once more.
std::string envelope(const std::string& command) {
  return json{{"messageBody", command}}.dump();
}

struct Reply {
  std::string guid, step, result;
};

// Reads guid, step and result from each queued item, which every reply is expected to carry as
// strings, then clears the queue so the next call sees only newer replies.
std::vector<Reply> take_replies() {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  std::vector<Reply> out;
  for (const auto& item : queue_data_list) {
    const json j = json::parse(item.strText);
    out.push_back({j["guid"], j["step"], j["result"]});
  }
  queue_data_list.clear();
  return out;
}

class Commands : public ::testing::Test {
 protected:
  // Drains replies left by earlier code so the first take_replies in a test returns only what that
  // test caused.
  void SetUp() override { take_replies(); }
  void TearDown() override { take_replies(); }
  // Each global is set for this test's duration; the segment index starts at 0 and INITFLAG at 1,
  // the initialised state the parsers need.
  ScopedOverride<std::string> inst_{FRONT_INST, "F1"};
  ScopedOverride<std::string> reply_topic_{Topic_Reply_Topic, "REPLY"};
  ScopedOverride<int> index_{g_front_seg_index, 0};
  ScopedOverride<std::atomic<int>> init_{INITFLAG, 1};
};

// --- real-time ----------------------------------------------------------------

struct RtCase {
  const char* name;
  std::string body;
  bool ok;
  const char* message;     // expected in the console output
  // Expected parsed line number, checked only when ok is true.
  unsigned short line;
  const char* ack_guid;    // nullptr: no acknowledgement
};

TEST_F(Commands, RealTimeCommandTable) {
  // Every field except line and guid is shared, so each case changes only the field it tests.
  const std::string full = R"("devSeries":"T1","realData":true,"soeData":false,"limit":5)";
  // A line must be a whole number in 1..65535: 3.0 reads as 3, while 3.9, 0, 65537 and 1e300 are
  // refused, the last shown as 1e+300. A guid that is a number or empty is parsed without error
  // but earns no acknowledgement. Failures are told apart by stage: the outer JSON, the
  // messageBody string, its JSON, the fields present, then their types.
  const RtCase cases[] = {
      {"plain", envelope("{" + full + R"(,"line":2,"guid":"g1"})"), true, "", 2, "g1"},
      {"whole float line", envelope("{" + full + R"(,"line":3.0})"), true, "", 3, nullptr},
      {"largest line", envelope("{" + full + R"(,"line":65535})"), true, "", 0xFFFF, nullptr},
      {"fractional line", envelope("{" + full + R"(,"line":3.9})"), false,
       "Type error while extracting fields: \"line\" 3.9 is not a whole number", 0, nullptr},
      {"line beyond 16 bits", envelope("{" + full + R"(,"line":65537})"), false,
       "Type error while extracting fields: \"line\" 65537 is outside 1..65535", 0, nullptr},
      {"line 0 names no point", envelope("{" + full + R"(,"line":0})"), false, "\"line\" 0 is outside 1..65535", 0,
       nullptr},
      {"huge float line", envelope("{" + full + R"(,"line":1e300})"), false, "\"line\" 1e+300 is outside", 0,
       nullptr},
      {"boolean line", envelope("{" + full + R"(,"line":true})"), false, "\"line\" true is not a number", 0,
       nullptr},
      {"numeric guid: no ack", envelope("{" + full + R"(,"line":2,"guid":7})"), true, "", 2, nullptr},
      {"empty guid: no ack", envelope("{" + full + R"(,"line":2,"guid":""})"), true, "", 2, nullptr},
      {"text line", envelope("{" + full + R"(,"line":"3"})"), false, "Type error while extracting fields: ", 0,
       nullptr},
      {"text realData", envelope(R"({"devSeries":"T1","line":1,"realData":"yes","soeData":false,"limit":1})"),
       false, "Type error while extracting fields: ", 0, nullptr},
      {"missing limit", envelope(R"({"devSeries":"T1","line":1,"realData":true,"soeData":false})"), false,
       "Missing expected fields in 'messageBody'.", 0, nullptr},
      {"command not an object", envelope("[1,2]"), false, "Missing expected fields in 'messageBody'.", 0, nullptr},
      {"not JSON", "{", false, "Failed to parse JSON message: ", 0, nullptr},
      {"no messageBody", R"({"x":1})", false, "'messageBody' is missing or not a string.", 0, nullptr},
      {"numeric messageBody", R"({"messageBody":5})", false, "'messageBody' is missing or not a string.", 0,
       nullptr},
      {"empty messageBody", envelope(""), false, "'messageBody' is empty.", 0, nullptr},
      {"messageBody not JSON", envelope("{x"), false, "Failed to parse 'messageBody': ", 0, nullptr},
  };
  for (const auto& c : cases) {
    std::string dev;
    unsigned short line = 0;
    bool real = false, soe = false;
    int limit = 0;
    bool ok = false;
    // quiet returns whatever the call printed; on success the expected message is empty, and find
    // of an empty string always succeeds.
    const std::string out = quiet([&] { ok = parseJsonMessageRT(c.body, dev, line, real, soe, limit); });
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    // Replies are drained per case so one case's acknowledgement is never counted against the
    // next.
    const auto replies = take_replies();
    // Outputs are checked only when parsing succeeded.
    if (c.ok) {
      EXPECT_EQ(dev, "T1") << c.name;
      EXPECT_EQ(line, c.line) << c.name;
      EXPECT_TRUE(real) << c.name;
      EXPECT_EQ(limit, 5) << c.name;
    }
    if (c.ack_guid != nullptr) {
      ASSERT_EQ(replies.size(), 1u) << c.name;
      EXPECT_EQ(replies[0].guid, c.ack_guid);
      EXPECT_EQ(replies[0].step, "1");
      // A step-1 reply with this fixed text is the acknowledgement of a real-time command.
      EXPECT_EQ(replies[0].result, "收到三秒数据指令");
    } else {
      EXPECT_TRUE(replies.empty()) << c.name;
    }
  }
}

TEST_F(Commands, RealTimeCallbackRefusesWhatCannotBeUsedAndConsumesIt) {
  // Only the body is set; these cases need nothing else from the message.
  auto run = [](const std::string& body) {
    rocketmq::MQMessageExt m;
    m.setBody(body);
    return myMessageCallbackrtdata(m);
  };
  const std::string tail = R"(,"realData":true,"soeData":false,"limit":1,"guid":"g"})";
  quiet([&] {
    EXPECT_EQ(run(envelope(R"({"devSeries":"T404","line":1)" + tail)), rocketmq::CONSUME_SUCCESS);
    EXPECT_EQ(run(envelope(R"({"devSeries":"","line":1)" + tail)), rocketmq::CONSUME_SUCCESS);
    EXPECT_EQ(run(envelope(R"({"devSeries":"T1","line":0)" + tail)), rocketmq::CONSUME_SUCCESS);
    EXPECT_EQ(run(envelope(R"({"devSeries":"T1","line":"1")" + tail)), rocketmq::CONSUME_SUCCESS);
  });
  // The one readable command is acknowledged; the three that cannot be used
  // are refused on their guid (this process answers what names no process)
  // and consumed, never delivered again.
  const auto replies = take_replies();
  // Four replies for four commands: the acknowledgement comes first, and each refusal carries the
  // reason its parser gave.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].step, "1");
  for (size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i].step, "2") << replies[i].result;
  EXPECT_EQ(replies[1].result, "指令被拒绝: \"devSeries\" is empty");
  EXPECT_EQ(replies[2].result, "指令被拒绝: \"line\" 0 is outside 1..65535");
  EXPECT_EQ(replies[3].result, "指令被拒绝: \"line\" \"1\" is not a number");
}

// --- recall -----------------------------------------------------------------

TEST_F(Commands, RecallCommandTable) {
  // Guid is read and acknowledged before data is checked, so a missing or non-array data still
  // gets the acknowledgement; a guid that is not a string stops before it. The parser returns an
  // empty string whenever data cannot be returned, and an empty array comes back as the text [].
  struct Case {
    const char* name;
    std::string body;
    std::string data;
    bool acked;
    const char* message;
  } cases[] = {
      {"data passed on", envelope(R"({"guid":"g","data":[{"a":1}]})"), R"([{"a":1}])", true, ""},
      {"empty data", envelope(R"({"guid":"g","data":[]})"), "[]", true, ""},
      {"no data", envelope(R"({"guid":"g"})"), "", true, "'data' is missing or is not an array"},
      {"data not array", envelope(R"({"guid":"g","data":{}})"), "", true, "'data' is missing or is not an array"},
      {"numeric guid", envelope(R"({"guid":1,"data":[]})"), "", false, "'guid' is missing or is not a string"},
      {"not JSON", "x", "", false, "Error parsing JSON: "},
      {"empty body", envelope(""), "", false, "'messageBody' is empty"},
  };
  for (const auto& c : cases) {
    std::string guid;
    std::string data;
    // The parser returns data re-serialised as JSON text and fills guid through its reference
    // argument.
    const std::string out = quiet([&] { data = parseJsonMessageRC(c.body, guid); });
    EXPECT_EQ(data, c.data) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    const auto replies = take_replies();
    // Exactly one reply when acknowledged: a failure after the acknowledgement adds no reply from
    // this parser.
    EXPECT_EQ(replies.size(), c.acked ? 1u : 0u) << c.name;
    if (c.acked) {
      EXPECT_EQ(replies[0].result, "收到补招指令") << c.name;
    }
  }
}

TEST_F(Commands, RecallTooLargeGetsAnErrorReply) {
  {
    // The ledger is replaced under its mutex with one terminal T1 holding point M1, so the recall
    // names a point that exists.
    std::lock_guard<std::mutex> lock(ledgermtx);
    terminal_devlist.clear();
    terminal_dev t;
    t.terminal_id = "T1";
    t.processNo = "1";
    ledger_monitor p;
    p.monitor_id = "M1";
    t.line.push_back(p);
    terminal_devlist.push_back(t);
  }
  // About 11000 hours: more pieces than one command may queue.
  const json data = json::array({{{"monitorId", json::array({"M1"})},
                                  {"timeInterval", json::array({"2024-01-01 00:00:00~2025-04-01 00:00:00"})},
                                  {"dataType", ""}}});
  const json cmd = {{"guid", "g-big"}, {"data", data}};
  rocketmq::MQMessageExt m;
  m.setBody(envelope(cmd.dump()));
  // The lack list size is noted first to show the oversized request queued no piece at all.
  const size_t before = g_StatisticLackList.size();
  quiet([&] { EXPECT_EQ(myMessageCallbackrecall(m), rocketmq::CONSUME_SUCCESS); });
  EXPECT_EQ(g_StatisticLackList.size(), before);
  const auto replies = take_replies();
  // The acknowledgement is sent before the size is checked; the failure follows on step 2.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].result, "收到补招指令");
  EXPECT_EQ(replies[1].step, "2");
  EXPECT_EQ(replies[1].result, "补招失败，补招时段数量超出上限");
  // terminal_devlist is shared with other tests, so it is emptied again here.
  terminal_devlist.clear();
}

// --- process control ----------------------------------------------------------

TEST_F(Commands, ProcessControlTable) {
  // The segment index decides who acts: index 1 alone handles a reset naming another process,
  // index 0 takes any processNo, and other indexes ignore a processNo not their own. Commands read
  // but not run still return true. A refusal goes out only where this process is the one to
  // answer, as index 1 does for processNo 1, and never when the guid is not text.
  struct Case {
    const char* name;
    int index;
    std::string command;
    bool ok;
    const char* message;
    const char* ack;   // the failure reply; nullptr: none
  } cases[] = {
      {"reset at 2 is not ours to run", 2,
       R"({"guid":"g","code":"set_process","processNo":2,"fun":"reset","frontType":"all","processNum":3})", true,
       "only cfg_stat_data index 1 can control process, this process not handle this msg", nullptr},
      {"other index", 2, R"({"guid":"g","code":"set_process","processNo":3,"fun":"reset","frontType":"all"})",
       true, "msg index: 3 doesn't match self index: 2", nullptr},
      {"index 0 takes every index", 0,
       R"({"guid":"g","code":"set_process","processNo":3,"fun":"reset","frontType":"all","processNum":3})", true,
       "msg index: 3  self index: 0", nullptr},
      {"too many processes", 1,
       R"({"guid":"g","code":"set_process","processNo":1,"fun":"reset","frontType":"all","processNum":10})", true,
       "param is not executable", nullptr},
      {"wrong front type", 1,
       R"({"guid":"g","code":"set_process","processNo":1,"fun":"add","frontType":"stat","processNum":2})", true,
       "param is not executable", nullptr},
      {"wrong code", 1, R"({"guid":"g","code":"x","processNo":1,"fun":"reset","frontType":"all"})", true,
       "set process code str error", nullptr},
      {"no processNum", 1, R"({"guid":"g","code":"set_process","processNo":1,"fun":"reset","frontType":"all"})",
       false, "Missing 'processNum' in JSON.", "指令被拒绝: \"processNum\" is missing"},
      {"text processNum", 1,
       R"({"guid":"g","code":"set_process","processNo":1,"fun":"reset","frontType":"all","processNum":"2"})", false,
       "'processNum' parsing failed.", "指令被拒绝: \"processNum\" \"2\" is not a number"},
      {"missing fun", 1, R"({"guid":"g","code":"set_process","processNo":1,"frontType":"all"})", false,
       "Missing one or more required fields in messageBody.", "指令被拒绝: \"fun\" is missing"},
      {"missing fun at another process: index 1 answers", 2,
       R"({"guid":"g","code":"set_process","processNo":1,"frontType":"all"})", false,
       "Missing one or more required fields in messageBody.", nullptr},
      {"numeric guid: nobody to answer", 1,
       R"({"guid":5,"code":"set_process","processNo":1,"fun":"reset","frontType":"all"})", false,
       "Field parsing error: ", nullptr},
      {"numeric fun", 1, R"({"guid":"g","code":"set_process","processNo":1,"fun":5,"frontType":"all"})", false,
       "Field parsing error: \"fun\" 5 is not a text", "指令被拒绝: \"fun\" 5 is not a text"},
      {"fractional processNo", 2, R"({"guid":"g","code":"set_process","processNo":2.5,"fun":"x","frontType":"all"})",
       false, "Field parsing error: \"processNo\" 2.5 is not a whole number", nullptr},
  };
  for (const auto& c : cases) {
    // Each case sets the segment index; the fixture's override restores it after the test.
    g_front_seg_index = c.index;
    bool ok = false;
    const std::string out = quiet([&] { ok = parseJsonMessageSET(envelope(c.command)); });
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    const auto replies = take_replies();
    // ASSERT here so replies[0] is never read from an empty vector.
    ASSERT_EQ(replies.size(), c.ack ? 1u : 0u) << c.name;
    if (c.ack) {
      EXPECT_EQ(replies[0].guid, "g") << c.name;
      EXPECT_EQ(replies[0].step, "2") << c.name;
      EXPECT_EQ(replies[0].result, c.ack) << c.name;
    }
  }
}

TEST_F(Commands, ResetAtProcessOneStartsTheScriptAndAcknowledges) {
  TempRoot root;
  // The script writes its arguments to a file named ran beside itself, so the test can see which
  // arguments it received.
  root.write("bin/set_process.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran\"\n");
  // Owner permissions include execute, which the script needs to be started.
  std::filesystem::permissions(root.path() + "/bin/set_process.sh", std::filesystem::perms::owner_all);
  g_front_seg_index = 1;
  quiet([] {
    EXPECT_TRUE(parseJsonMessageSET(envelope(
        R"({"guid":"g","code":"set_process","processNo":1,"fun":"add","frontType":"velmora","processNum":4})")));
  });
  const auto replies = take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, "收到重置进程指令,重启所有进程!");
  std::string ran;
  // Polls up to 50 times at 50 ms, about 2.5 s in all, because the file is written only once the
  // script has run, after the parser returned.
  for (int i = 0; i < 50 && ran.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(root.path() + "/bin/ran");
    std::getline(in, ran);
  }
  // The script receives fun, processNum and frontType in that order: add 4 velmora.
  EXPECT_EQ(ran, "add 4 velmora");
}

TEST_F(Commands, ResetThatDidNotRunIsAnsweredWithAFailure) {
  struct Case {
    const char* name;
    const char* script;   // nullptr: no script at all
    const char* why;      // in the failure reply
  };
  // Three ways a reset fails to run, each of which must be told in the failure reply: no script
  // file, a non-zero exit status, and death by a signal.
  const Case cases[] = {
      {"no process script", nullptr, "No such file or directory"},
      {"script fails", "exit 3\n", "exit status 3"},
      {"script killed", "kill -9 $$\n", "killed by signal 9"},
  };
  g_front_seg_index = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    if (c.script) root.write("bin/set_process.sh", c.script);
    FakeConsoleSink console;
    // The parser still returns true when the script did not run; the failure is reported by the
    // reply, not by the return value.
    EXPECT_TRUE(parseJsonMessageSET(envelope(
        R"({"guid":"g","code":"set_process","processNo":1,"fun":"reset","frontType":"all","processNum":2})")));
    const std::string out = console.both();
    const auto replies = take_replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].guid, "g");
    EXPECT_EQ(replies[0].step, "2");
    // rfind from position 0 checks that the result starts with the failure prefix.
    EXPECT_EQ(replies[0].result.rfind("进程控制指令执行失败,进程脚本未能执行: ", 0), 0u) << replies[0].result;
    EXPECT_NE(replies[0].result.find(c.why), std::string::npos) << replies[0].result;
    EXPECT_NE(out.find("[execute_bash] "), std::string::npos) << out;
  }
}

TEST_F(Commands, DeleteIsConsumedAndEndsTheProcessWithItsStatusAfterTheWait) {
  // The exit hook records the status and sets a flag in place of ending the test process.
  std::atomic<int> status{0};
  std::atomic<bool> ended{false};
  set_process_exit_function([&](int s) {
    status = s;
    ended = true;
  });
  rocketmq::MQMessageExt m;
  m.setBody(envelope(R"({"guid":"g","code":"set_process","processNo":0,"fun":"delete","frontType":"x","processNum":0})"));
  const auto start = std::chrono::steady_clock::now();
  quiet([&] { EXPECT_EQ(myMessageCallbackset(m), rocketmq::CONSUME_SUCCESS); });
  // The exit is only scheduled, so the callback must return within 2 s even though
  // kDeleteExitDelay has not yet passed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the callback must not wait";
  const auto replies = take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, "收到删除进程指令,这个进程将会重启 ");
  // A second delete while the first is pending schedules nothing more.
  EXPECT_FALSE(schedule_process_exit(kDeleteExitStatus, std::chrono::milliseconds(0)));
  // Waits up to 15 s for the scheduled exit to call the hook.
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The hook must not fire before kDeleteExitDelay has passed since the command.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDeleteExitDelay);
  EXPECT_TRUE(ended);
  // The test expects status 241 from a delete.
  EXPECT_EQ(status, 241);
  // Clears the hook so no later exit calls into this test's locals, which go out of scope here.
  set_process_exit_function(nullptr);
}

// --- log control --------------------------------------------------------------

TEST_F(Commands, LogControlTable) {
  // Starts from a complete set_log command and applies overrides given as JSON text: a null value
  // removes that key, any other value replaces it.
  auto cmd = [](const std::string& over) {
    json j = {{"guid", "g"},     {"code", "set_log"}, {"processNo", 0},      {"id", "T1"},
              {"level", "terminal"}, {"grade", "DEBUG"}, {"logtype", "com"}, {"frontType", "velmora"}};
    const json o = json::parse(over);
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (it.value().is_null()) j.erase(it.key());
      else j[it.key()] = it.value();
    }
    return envelope(j.dump());
  };
  // processNo must equal the segment index for the command to be read further; index 0 has no
  // exception here. A wrong code, a blank id or an unknown grade is acknowledged but records
  // nothing, and only a fully valid command records one log entry. A missing or mistyped field is
  // refused on the guid when the guid can be read; with guid and grade both missing, guid is the
  // one named.
  struct Case {
    const char* name;
    int index;
    std::string body;
    bool ok;
    const char* message;
    bool acked;
    bool recorded;
  } cases[] = {
      {"executed", 0, cmd("{}"), true, "this msg should only execute once", true, true},
      {"other index (no exception for 0)", 1, cmd("{}"), true, "msg index: 0 doesn't match self index: 1", false,
       false},
      {"other code", 0, cmd(R"({"code":"get_log"})"), true, "msg index: 0  self index: 0", true, false},
      {"blank id", 0, cmd(R"({"id":"   "})"), true, "type doesn't match", true, false},
      {"bad grade", 0, cmd(R"({"grade":"WARN"})"), true, "type doesn't match", true, false},
      {"missing level: refused on its guid", 0, cmd(R"({"level":null})"), false, "Missing 'level' in messageBody.",
       true, false},
      {"first missing named", 0, cmd(R"({"guid":null,"grade":null})"), false, "Missing 'guid' in messageBody.",
       false, false},
      {"numeric id: refused on its guid", 0, cmd(R"({"id":5})"), false, "Error extracting fields: \"id\" 5", true,
       false},
      {"numeric id at another process: not ours", 1, cmd(R"({"id":5})"), true, "doesn't match self index: 1",
       false, false},
      {"empty body", 0, envelope(""), false, "'messageBody' is empty.", false, false},
  };
  for (const auto& c : cases) {
    g_front_seg_index = c.index;
    // g_log_entries is guarded by g_log_mutex, so it is cleared under that mutex to start each
    // case at zero entries.
    pthread_mutex_lock(&g_log_mutex);
    g_log_entries.clear();
    pthread_mutex_unlock(&g_log_mutex);
    bool ok = false;
    const std::string out = quiet([&] { ok = parseJsonMessageLOG(c.body); });
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    const auto replies = take_replies();
    EXPECT_EQ(replies.size(), c.acked ? 1u : 0u) << c.name;
    if (c.acked) {
      // A refused command hears why instead.
      EXPECT_EQ(replies[0].result, c.ok ? "收到实时日志指令" : "指令被拒绝: " + replies[0].result.substr(
                                                                  std::string("指令被拒绝: ").size()))
          << c.name;
      // Acknowledgements use step 1 and refusals step 2.
      EXPECT_EQ(replies[0].step, c.ok ? "1" : "2") << c.name;
    }
    pthread_mutex_lock(&g_log_mutex);
    const size_t recorded = g_log_entries.size();
    pthread_mutex_unlock(&g_log_mutex);
    EXPECT_EQ(recorded, c.recorded ? 1u : 0u) << c.name;
  }
}

// --- ledger update ------------------------------------------------------------

class LedgerUpdateCommand : public Commands {
 protected:
  // The ledger-update directory is created under the temporary root before each test.
  void SetUp() override {
    Commands::SetUp();
    std::filesystem::create_directories(dir());
  }
  std::string dir() const { return root_.path() + "/etc/ledgerupdate"; }
  // The files written, in the order they were written, each name without
  // the order it carries ("0_0_<19 digits>_A_add_terminal.xml" is listed as
  // "0_0_A_add_terminal.xml").
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename());
    // Sorting full names orders files sharing a prefix by their 19-digit field, before stripping
    // removes it.
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = without_order(name);
    return names;
  }
  static std::string without_order(const std::string& name) {
    // Keeps the two leading numbers and the text after the 19 digits, so 0_0_<19
    // digits>_A_add_terminal.xml becomes 0_0_A_add_terminal.xml; a name that does not match is
    // returned unchanged.
    static const std::regex named(R"(^(\d+_\d+_)\d{19}_(.*)$)");
    std::smatch m;
    return std::regex_match(name, m, named) ? m[1].str() + m[2].str() : name;
  }
  // Returns the content of the first file whose stripped name matches, or an empty string when
  // none does, so a missing file reads the same as an empty one.
  std::string read(const std::string& name) const {
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      if (without_order(e.path().filename()) != name) continue;
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    return {};
  }
  // Full path of the file with that stripped name, or empty when there is none; tests use empty to
  // show a file was not written.
  std::string path_of(const std::string& name) const {
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      if (without_order(e.path().filename()) == name) return e.path().string();
    }
    return {};
  }
  TempRoot root_;
};

// Builds a complete terminal with the given number of points; lineNo is a string and processNo the
// number 2, the types the parser accepts.
json terminal(const std::string& id, int points) {
  json t = {{"id", id},           {"name", "N" + id},   {"org_name", "Org"}, {"maint_name", "Maint"},
            {"stationName", "S"}, {"manufacturer", "M"}, {"status", "1"},    {"devType", "DT"},
            {"devKey", "K"},      {"series", "SER"},    {"processNo", 2},    {"ip", "00-11"},
            {"port", "102"},      {"updateTime", "2024-03-05 14:00:00"}};
  json mons = json::array();
  for (int i = 1; i <= points; ++i) {
    mons.push_back({{"id", id + "-M" + std::to_string(i)}, {"name", "P" + std::to_string(i)},
                    {"voltageLevel", "10kV"}, {"status", "1"}, {"lineNo", std::to_string(i)}, {"ptType", "0"}});
  }
  t["monitorData"] = mons;
  return t;
}

// Every ledger-update command carries the fixed guid gu, so failure replies can be matched on it.
std::string ud(const std::string& code, int processNo, const json& data) {
  return envelope(json{{"code", code}, {"processNo", processNo}, {"guid", "gu"}, {"data", data}}.dump());
}

TEST_F(LedgerUpdateCommand, OneFilePerTerminalNamedByNodeIndexIdAndCode) {
  // At index 0 a command for processNo 2 is still written, and the file name's second number is
  // this process's index.
  g_front_seg_index = 0;
  quiet([&] {
    EXPECT_TRUE(parseJsonMessageUD(ud("add_terminal", 2, json::array({terminal("A", 12), terminal("B", 1)})),
                                   dir()));
  });
  EXPECT_EQ(files(), (std::vector<std::string>{"0_0_A_add_terminal.xml", "0_0_B_add_terminal.xml"}));
  // The first 10 points, in order.
  trigger_update_xml_t batch;
  // The written file is read back with the ledger loader, which returns 0 when it loaded.
  quiet([&] { ASSERT_EQ(load_ledger_update_from_xml(batch, path_of("0_0_A_add_terminal.xml")), 0); });
  ASSERT_EQ(batch.new_updates.size(), 1u);
  const auto& t = batch.new_updates[0];
  // A terminal sent with 12 points is written with only its first 10.
  ASSERT_EQ(t.line.size(), 10u);
  EXPECT_EQ(t.line[9].monitor_id, "A-M10");
  EXPECT_EQ(t.processNo, "2");
  EXPECT_EQ(t.guid, "gu");
  // Each point carries its terminal's updateTime and id.
  EXPECT_EQ(t.line[0].timestamp, "2024-03-05 14:00:00");
  EXPECT_EQ(t.line[0].terminal_id, "A");
  const auto replies = take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, "收到台账更新指令");

  // At index 2 the command for processNo 2 is written with 2 as the file's second number.
  g_front_seg_index = 2;
  quiet([&] { EXPECT_TRUE(parseJsonMessageUD(ud("delete_terminal", 2, json::array({{{"id", "A"}}})), dir())); });
  EXPECT_FALSE(path_of("0_2_A_delete_terminal.xml").empty());
  // At index 3 a command for processNo 2 writes nothing.
  g_front_seg_index = 3;
  quiet([&] { EXPECT_TRUE(parseJsonMessageUD(ud("ledger_modify", 2, json::array({terminal("C", 1)})), dir())); });
  EXPECT_TRUE(path_of("0_3_C_ledger_modify.xml").empty());
  take_replies();
}

TEST_F(LedgerUpdateCommand, UnreadableCommandsWriteNothingAndAreRefusedOnTheirGuid) {
  // Nothing is written or acknowledged; a refusal goes out on the guid when
  // it reads (every process receives the command: the process that answers
  // what names no trusted process, here 0, answers it).
  const struct {
    const char* name;
    std::string body;
    const char* refusal;   // nullptr: nobody to answer
  } cases[] = {
      {"missing processNo", envelope(R"({"code":"add_terminal","guid":"g","data":[]})"),
       "指令被拒绝: \"processNo\" is missing"},
      {"empty guid", envelope(R"({"code":"add_terminal","guid":"","processNo":0,"data":[]})"), nullptr},
      {"text processNo", envelope(R"({"code":"add_terminal","guid":"g","processNo":"0","data":[]})"),
       "指令被拒绝: \"processNo\" \"0\" is not a number"},
      {"processNo beyond a process index", envelope(R"({"code":"add_terminal","guid":"g","processNo":65537,"data":[]})"),
       "指令被拒绝: \"processNo\" 65537 is outside 0..65535"},
      {"negative processNo", envelope(R"({"code":"add_terminal","guid":"g","processNo":-1,"data":[]})"),
       "指令被拒绝: \"processNo\" -1 is outside 0..65535"},
      {"numeric code", envelope(R"({"code":1,"guid":"g","processNo":0,"data":[]})"),
       "指令被拒绝: \"code\" 1 is not a text"},
      {"function named twice", envelope(R"({"code":"add_terminal","guid":"g","processNo":0,"code":"delete_terminal","data":[{"id":"A"}]})"),
       "指令被拒绝: parse error: duplicate key \"code\""},
      {"command not an object", envelope("[1]"), nullptr},
      {"not JSON", "{", nullptr},
  };
  // Each case must return false and leave the directory empty. processNo must be an integer in
  // 0..65535, so 65537 and -1 are refused, and a key given twice fails parsing with the duplicate
  // named. The refusal, when expected, is the only reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    quiet([&] { ok = parseJsonMessageUD(c.body, dir()); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(files().empty());
    const auto replies = take_replies();
    ASSERT_EQ(replies.size(), c.refusal ? 1u : 0u);
    if (c.refusal) {
      EXPECT_EQ(replies[0].guid, "g");
      EXPECT_EQ(replies[0].step, "2");
      EXPECT_EQ(replies[0].result, c.refusal);
    }
  }
  // Consumed, not redelivered.
  rocketmq::MQMessageExt m;
  // The first case, missing processNo, goes through the callback to show a refused command is
  // consumed, not redelivered.
  m.setBody(cases[0].body);
  quiet([&] { EXPECT_EQ(myMessageCallbackupdate(m), rocketmq::CONSUME_SUCCESS); });
  take_replies();
}

TEST_F(LedgerUpdateCommand, EachTerminalIsHandledOnItsOwnAndABadOneIsAnswered) {
  // Each bad terminal is a good one with a single field changed, so the failure can name exactly
  // that field.
  json bad_name = terminal("B", 1);
  bad_name["name"] = 5;
  json bad_point = terminal("B", 1);
  bad_point["monitorData"][0]["lineNo"] = 1;
  // A NUL would end the ledger-update file there and lose the update unread.
  json nul_ip = terminal("B", 1);
  // The length 8 is given so the string keeps the NUL and the bytes after it.
  nul_ip["ip"] = std::string("00-B7\0/x", 8);
  json nul_point = terminal("B", 1);
  nul_point["monitorData"][0]["name"] = std::string("line\0", 5);
  // A terminal whose process number is not one a process can have.
  const auto pno = [](const json& number) {
    json t = terminal("P", 1);
    t["processNo"] = number;
    return t;
  };
  // A bad terminal is skipped while the others in the command are still written, and one step-2
  // reply names it: by id when the id reads, by its 1-based position when the id is unusable or
  // the element is not an object. A terminal's processNo must be a whole number in 0..65535, so
  // 2^63 and an empty object are refused with their value shown. An empty id or one with a slash
  // cannot be used as a file name; a blank id is refused as empty.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> files;   // written
    const char* failure;              // the step-2 reply
  } cases[] = {
      {"second terminal has a number for a text", ud("add_terminal", 0, json::array({terminal("A", 1), bad_name, terminal("C", 1)})),
       {"0_0_A_add_terminal.xml", "0_0_C_add_terminal.xml"},
       "终端 id: B 台账更新失败，终端信息的类型不正确: \"name\" 5 is not a text"},
      {"point member of the wrong type", ud("add_terminal", 0, json::array({bad_point, terminal("A", 1)})),
       {"0_0_A_add_terminal.xml"}, "终端 id: B 台账更新失败，终端信息的类型不正确: \"lineNo\" 1 is not a text"},
      {"processNo beyond a process index", ud("add_terminal", 0, json::array({pno(65537), terminal("A", 1)})),
       {"0_0_A_add_terminal.xml"}, "终端 id: P 台账更新失败，终端信息的类型不正确: \"processNo\" 65537 is outside 0..65535"},
      {"negative processNo", ud("add_terminal", 0, json::array({pno(-1)})), {},
       "终端 id: P 台账更新失败，终端信息的类型不正确: \"processNo\" -1 is outside 0..65535"},
      {"fractional processNo", ud("ledger_modify", 0, json::array({pno(3.5)})), {},
       "终端 id: P 台账更新失败，终端信息的类型不正确: \"processNo\" 3.5 is not a whole number"},
      {"processNo of 2^63", ud("add_terminal", 0, json::array({pno(9223372036854775808ull)})), {},
       "终端 id: P 台账更新失败，终端信息的类型不正确: \"processNo\" 9223372036854775808 is outside 0..65535"},
      {"processNo as an object", ud("add_terminal", 0, json::array({pno(json::object())})), {},
       "终端 id: P 台账更新失败，终端信息的类型不正确: \"processNo\" object of 0 is not a number"},
      {"terminal not an object", ud("add_terminal", 0, json::array({terminal("A", 1), 7})),
       {"0_0_A_add_terminal.xml"}, "第2个终端 台账更新失败，终端信息不是JSON对象"},
      {"numeric id", ud("delete_terminal", 0, json::array({{{"id", 5}}, {{"id", "A"}}})),
       {"0_0_A_delete_terminal.xml"}, "第1个终端 台账更新失败，终端id不是文本"},
      {"id with a slash", ud("delete_terminal", 0, json::array({{{"id", "A"}}, {{"id", "../x"}}})),
       {"0_0_A_delete_terminal.xml"}, "第2个终端 台账更新失败，终端id不能用作文件名"},
      {"empty id", ud("delete_terminal", 0, json::array({{{"id", ""}}})), {}, "第1个终端 台账更新失败，终端id不能用作文件名"},
      {"NUL in an address", ud("add_terminal", 0, json::array({terminal("A", 1), nul_ip})),
       {"0_0_A_add_terminal.xml"}, "终端 id: B 台账更新失败，终端信息ip含有NUL字符"},
      {"NUL in a point name", ud("ledger_modify", 0, json::array({nul_point})), {},
       "终端 id: B 台账更新失败，终端信息monitorData含有NUL字符"},
      {"blank id", ud("delete_terminal", 0, json::array({{{"id", "A"}}, {{"id", " "}}})),
       {"0_0_A_delete_terminal.xml"}, "第2个终端 台账更新失败，终端id为空"},
      {"blank id of an addition", ud("add_terminal", 0, json::array({terminal("A", 1), terminal("   ", 1)})),
       {"0_0_A_add_terminal.xml"}, "第2个终端 台账更新失败，终端id为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    quiet([&] { ok = parseJsonMessageUD(c.body, dir()); });
    // The command as a whole succeeds even when every terminal in it is refused.
    EXPECT_TRUE(ok);
    EXPECT_EQ(files(), c.files);
    const auto replies = take_replies();
    // Exactly two replies: the acknowledgement, then one failure for the single bad terminal.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].step, "1");
    EXPECT_EQ(replies[0].result, "收到台账更新指令");
    EXPECT_EQ(replies[1].guid, "gu");
    EXPECT_EQ(replies[1].step, "2");
    EXPECT_EQ(replies[1].result, c.failure);
    // Files are removed between cases so each case's file list starts empty.
    for (const auto& name : files()) std::filesystem::remove(path_of(name));
  }
}

TEST_F(LedgerUpdateCommand, ControlBytesInIdsAndMacTextsSkipTheirTerminalOrPoint) {
  json bad_mac = terminal("M", 1);
  // An escape sequence in the MAC text skips this terminal and must not reach the console raw.
  bad_mac["ip"] = "00-B7\x1b[2J";
  json bad_point = terminal("P", 2);
  // A newline in one point's id skips that point alone; the terminal is still written with its
  // other point.
  bad_point["monitorData"][0]["id"] = "P-1\n[FrontThread] forged";
  bool ok = false;
  const std::string out = quiet([&] {
    ok = parseJsonMessageUD(ud("add_terminal", 0, json::array({terminal("A", 1), terminal("B\x07", 1), bad_mac,
                                                                 bad_point})),
                            dir());
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(files(), (std::vector<std::string>{"0_0_A_add_terminal.xml", "0_0_P_add_terminal.xml"}));
  // P-1 is absent from the file while P-M2 is present, so only the bad point was dropped.
  EXPECT_EQ(read("0_0_P_add_terminal.xml").find("P-1"), std::string::npos);
  EXPECT_NE(read("0_0_P_add_terminal.xml").find("P-M2"), std::string::npos);
  // The logged lines show control bytes escaped as \xNN, which is why the raw escape and bell
  // bytes are then checked to be absent.
  for (const char* line : {
           "Error: ledger-update command: terminal \"B\\x07\" skipped, its id holds a control character\n",
           "Error: ledger-update command: terminal \"M\" skipped, its MAC text \"00-B7\\x1b[2J\" holds a control "
           "character\n",
           "Error: ledger-update command: point \"P-1\\x0a[FrontThread] forged\" of terminal \"P\" skipped, its id "
           "holds a control character\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  take_replies();
}

TEST_F(LedgerUpdateCommand, MoreTerminalsThanALedgerHoldsRefuseTheWholeCommand) {
  json at_limit = json::array();
  // at_limit holds exactly kMaxLedgerItems terminals and over holds one more; the limit is 20000
  // by the texts checked below.
  for (size_t i = 0; i < kMaxLedgerItems; ++i) at_limit.push_back({{"id", "T" + std::to_string(i)}});
  json over = at_limit;
  over.push_back({{"id", "LAST"}});
  bool ok = true;
  // A command over the limit is refused whole before any file is written.
  const std::string out = quiet([&] { ok = parseJsonMessageUD(ud("delete_terminal", 0, over), dir()); });
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("ledger update command refused: more than 20000 terminals in one command (20001)\n"),
            std::string::npos);
  EXPECT_TRUE(files().empty());
  // One failure reply on the command's guid, and no acknowledgement.
  const auto replies = take_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].guid, "gu");
  EXPECT_EQ(replies[0].step, "2");
  EXPECT_EQ(replies[0].result, "台账更新失败，指令中的终端数量超过上限20000");

  // Exactly at the limit every terminal gets its own file.
  quiet([&] { ok = parseJsonMessageUD(ud("delete_terminal", 0, at_limit), dir()); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(files().size(), kMaxLedgerItems);
  take_replies();
}

// In a child process (the process logger stays registered): the callback
// given a command of too many terminals, then the process log read back.
// Ends 0 when the log names the refusal as what it is.
[[noreturn]] void log_of_a_command_of_too_many_terminals(const std::string& body) {
  // Registers the process logger so the callback's log lines reach the process log read below.
  init_logger_process();
  rocketmq::MQMessageExt m;
  m.setBody(body);
  myMessageCallbackupdate(m);
  // The log is read from the per-index path under FRONT_PATH and subdir.
  std::ifstream in(FRONT_PATH + "/" + subdir + "/processNo" + std::to_string(g_front_seg_index) + "/log/process.log");
  std::stringstream log;
  log << in.rdbuf();
  const bool named = log.str().find("台账更新消息,终端数量超过上限20000") != std::string::npos;
  const bool malformed = log.str().find("json结构不正确") != std::string::npos;
  // The log is echoed to stderr so a failing run shows what was written.
  std::fprintf(stderr, "%s", log.str().c_str());
  // _exit ends this child without running atexit handlers or static destructors.
  _exit(named && !malformed ? 0 : 1);
}

TEST_F(LedgerUpdateCommand, ACommandOfTooManyTerminalsIsLoggedAsSuchNotAsMalformed) {
  json over = json::array();
  // i runs up to kMaxLedgerItems inclusive, one terminal past the limit.
  for (size_t i = 0; i <= kMaxLedgerItems; ++i) over.push_back({{"id", "T" + std::to_string(i)}});
  const std::string body = ud("delete_terminal", 0, over);
  // EXPECT_EXIT runs the body in a child process, so the logger registration never touches the
  // test process.
  EXPECT_EXIT(quiet([&] { log_of_a_command_of_too_many_terminals(body); }), ::testing::ExitedWithCode(0), "");
}

// Texts past their limit cost their terminal, never the command; a text
// that is not UTF-8 is read as device text and costs nothing.
TEST_F(LedgerUpdateCommand, LongTextsRefuseTheirTerminalStrayBytesAreRepaired) {
  json long_name = terminal("L", 1);
  // Each text is one byte past its limit: a terminal name, a point id and a terminal id.
  long_name["name"] = std::string(kMaxLedgerTextBytes + 1, 'n');
  json long_point = terminal("P", 1);
  long_point["monitorData"][0]["id"] = std::string(kMaxLedgerIdBytes + 1, 'p');
  const std::string long_id(kMaxLedgerIdBytes + 1, 'i');
  bool ok = false;
  quiet([&] {
    ok = parseJsonMessageUD(ud("add_terminal", 0, json::array({terminal("A", 1), long_name, long_point,
                                                                 terminal(long_id, 1)})),
                            dir());
  });
  EXPECT_TRUE(ok);
  // Only A is written; each over-long text refuses the terminal holding it, even when the text
  // sits in a point.
  EXPECT_EQ(files(), std::vector<std::string>{"0_0_A_add_terminal.xml"});
  const auto replies = take_replies();
  std::vector<std::string> results;
  for (const auto& r : replies) results.push_back(r.result);
  // Replies follow terminal order; the over-long terminal id cannot name its terminal, so that one
  // is given by position, fourth.
  EXPECT_EQ(results, (std::vector<std::string>{"收到台账更新指令", "终端 id: L 台账更新失败，终端信息name过长",
                                               "终端 id: P 台账更新失败，终端信息monitorData id过长",
                                               "第4个终端 台账更新失败，终端id过长"}));
  std::filesystem::remove(path_of("0_0_A_add_terminal.xml"));

  // A byte that is not UTF-8 in a name (the envelope as the broker delivers it).
  std::string body = ud("add_terminal", 0, json::array({terminal("G", 1)}));
  // The name appears as NG in the envelope text; replacing G with byte 0xff puts invalid UTF-8
  // into the raw body.
  const auto at = body.find("NG");
  ASSERT_NE(at, std::string::npos);
  body.replace(at, 2, "N\xff");
  quiet([&] { ok = parseJsonMessageUD(body, dir()); });
  EXPECT_TRUE(ok);
  ASSERT_EQ(files(), std::vector<std::string>{"0_0_G_add_terminal.xml"});
  // The stray byte is stored as the four characters \xff, not dropped and not refused.
  EXPECT_NE(read("0_0_G_add_terminal.xml").find("<terminalCode>N\\xff</terminalCode>"), std::string::npos)
      << read("0_0_G_add_terminal.xml");
  take_replies();
}

TEST_F(LedgerUpdateCommand, OtherCodesAndMissingDataAreAcknowledgedWithoutFiles) {
  std::string out;
  // Code matching is case sensitive: an upper-case code is reported as a code error, still returns
  // true and writes nothing.
  out = quiet([&] { EXPECT_TRUE(parseJsonMessageUD(ud("ADD_TERMINAL", 0, json::array({terminal("A", 1)})), dir())); });
  EXPECT_NE(out.find("code_str error"), std::string::npos);
  quiet([&] {
    EXPECT_TRUE(parseJsonMessageUD(envelope(R"({"code":"add_terminal","guid":"g","processNo":0})"), dir()));
  });
  EXPECT_TRUE(files().empty());
  const auto replies = take_replies();
  // Two replies across both commands, the last being the failure for the missing terminal array.
  ASSERT_EQ(replies.size(), 2u);
  // A terminal command without terminals is answered with a failure.
  EXPECT_EQ(replies[1].step, "2");
  EXPECT_EQ(replies[1].result, "台账更新失败，指令中没有终端数组");
}

TEST_F(LedgerUpdateCommand, MissingDirectoryGetsAnErrorAcknowledgement) {
  // With the directory gone, writing the terminal's file fails.
  std::filesystem::remove_all(dir());
  bool ok = false;
  const std::string out =
      quiet([&] { ok = parseJsonMessageUD(ud("add_terminal", 0, json::array({terminal("A", 1)})), dir()); });
  EXPECT_TRUE(ok);
  // The 19-digit order field is matched by pattern because its value is not known in advance.
  EXPECT_TRUE(std::regex_search(out, std::regex("Failed to open file for writing: " + dir() +
                                                "/0_0_[0-9]{19}_A_add_terminal\\.xml")))
      << out;
  // The parser does not create the missing directory.
  EXPECT_FALSE(std::filesystem::exists(dir()));
  const auto replies = take_replies();
  // The acknowledgement comes first, then a step-2 failure naming terminal A.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].step, "2");
  EXPECT_EQ(replies[1].result, "终端 id: A 台账更新失败，无法写入台账");
}

}  // namespace
