// quarrin's command rules: which role process runs a process-control
// command, the frontType a log command must carry, and its ledger-update
// files with the shorter record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ledger_records.h"
#include "core/send_queue.h"
#include "log/debug_upload.h"
#include "mq/commands/ledger_update.h"
#include "mq/commands/log_control.h"
#include "mq/commands/process_control.h"
#include "role/role_realtime.h"
#include "role_fixture.h"
#include "support/console_capture.h"
#include "support/temp_root.h"

using nlohmann::json;

namespace {

// Wraps the command as a JSON string in a messageBody member, so the command text is JSON-encoded
// twice, the form the parse functions are given.
std::string envelope(const json& command) { return json{{"messageBody", command.dump()}}.dump(); }

// Collects the result text of every queued item on the REPLY topic, then empties the whole shared
// queue, items of other topics too, so each case starts with no replies left over.
std::vector<std::string> take_reply_texts() {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  std::vector<std::string> out;
  for (const auto& item : queue_data_list) {
    if (item.strTopic == "REPLY") out.push_back(json::parse(item.strText)["result"]);
  }
  queue_data_list.clear();
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RoleCommands : public RoleFixture {
 protected:
  // Both ends drain the reply queue, and TearDown empties terminal_devlist, so no test sees
  // another test's replies or terminals.
  void SetUp() override { take_reply_texts(); }
  void TearDown() override {
    take_reply_texts();
    terminal_devlist.clear();
  }
  TempRoot root_;
  // FRONT_INST and the reply topic are overridden for the fixture's life; the topic matches what
  // take_reply_texts filters on.
  ScopedOverride<std::string> inst_{FRONT_INST, "F1"};
  ScopedOverride<std::string> reply_topic_{Topic_Reply_Topic, "REPLY"};
};

TEST_F(RoleCommands, ProcessControlRunsOnlyInTheStatisticsRolesProcessOne) {
  // The set_process.sh script appends its arguments as one line to bin/ran beside it, so the test
  // can count the runs.
  root_.write("bin/set_process.sh", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ran\"\n");
  // owner_all makes the script executable; without it no run would be recorded.
  std::filesystem::permissions(root_.path() + "/bin/set_process.sh", std::filesystem::perms::owner_all);
  const char* kRefused = "only cfg_stat_data index 1 can control process, this process not handle this msg";
  struct Case {
    const char* dir;
    int index;
    const char* fun;
    const char* front_type;
    const char* message;
    bool acked;
  } cases[] = {
      {"cfg_stat_data", 1, "reset", "stat", "this msg should only execute once", true},
      {"cfg_stat_data", 1, "add", "recall", "this msg should only execute once", true},
      {"cfg_stat_data", 1, "reset", "velmora", "param is not executable", false},
      {"cfg_stat_data", 1, "reset", "realTime", "param is not executable", false},
      {"cfg_stat_data", 2, "reset", "stat", kRefused, false},
      {"cfg_3s_data", 1, "reset", "stat", kRefused, false},
      {"cfg_recallhis_data", 1, "add", "all", kRefused, false},
      {"cfg_3s_data_old", 1, "reset", "all", kRefused, false},
  };
  // Only the cfg_stat_data role at index 1 runs the script and acknowledges, and only for
  // frontType stat or recall. Other frontTypes there get "param is not executable", and any other
  // directory or index gets the refusal text; neither sends a reply.
  for (const auto& c : cases) {
    choose(c.dir);
    g_front_seg_index = c.index;
    const json cmd = {{"guid", "g"},     {"code", "set_process"},     {"processNo", c.index},
                      {"fun", c.fun},    {"frontType", c.front_type}, {"processNum", 3}};
    bool ok = false;
    // The parser returns true in every case, refused ones included; the outcome shows only in the
    // console text and the replies.
    const std::string out = quiet([&] { ok = parseJsonMessageSET(envelope(cmd)); });
    EXPECT_TRUE(ok) << c.dir << " " << c.fun << " " << c.front_type;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.dir << " " << c.front_type << ": " << out;
    const auto replies = take_reply_texts();
    EXPECT_EQ(replies, c.acked ? std::vector<std::string>{"收到重置进程指令,重启所有进程!"} : std::vector<std::string>{})
        << c.dir << " " << c.front_type;
  }
  // The script ran for the two executed commands and for nothing else.
  std::string ran;
  // The script runs outside the call, so the test polls bin/ran every 50 ms, for at most about 5
  // s, until it holds two lines.
  for (int i = 0; i < 100 && std::count(ran.begin(), ran.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = read_file(root_.path() + "/bin/ran");
  }
  // It waits a little longer and reads again, so a late extra run would show up as a third line.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ran = read_file(root_.path() + "/bin/ran");
  std::vector<std::string> lines;
  std::istringstream in(ran);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The lines are sorted because the two runs may finish in either order; each line is fun,
  // processNum and frontType.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"add 3 recall", "reset 3 stat"}));
}

TEST_F(RoleCommands, LogCommandMustNameTheRoleBySubdirectory) {
  choose("cfg_stat_data");
  // Builds a set_log command with the given process number and frontType, the other fields fixed.
  auto cmd = [](int processNo, const char* front_type) {
    return envelope({{"guid", "g"},          {"code", "set_log"}, {"processNo", processNo}, {"id", "T1"},
                     {"level", "terminal"},  {"grade", "DEBUG"},  {"logtype", "com"},       {"frontType", front_type}});
  };
  // A log command is taken only when processNo equals the process index and frontType equals the
  // role's directory name. The index is compared first, so a wrong index is reported without the
  // frontType check.
  struct Case {
    const char* name;
    int processNo;
    const char* front_type;
    const char* message;
    bool taken;
  } cases[] = {
      {"reply frontType is not the role's name", 1, "stat",
       "msg frontType: stat doesn't match self frontType: cfg_stat_data\n", false},
      {"subdirectory taken", 1, "cfg_stat_data",
       "msg index: 1  self index: 1\nmsg frontType: cfg_stat_data  self frontType: cfg_stat_data\n", true},
      {"index checked first", 2, "stat", "msg index: 2 doesn't match self index: 1\n", false},
  };
  g_front_seg_index = 1;
  for (const auto& c : cases) {
    // g_log_entries is shared with the logging code, so it is cleared and read only under
    // g_log_mutex.
    pthread_mutex_lock(&g_log_mutex);
    g_log_entries.clear();
    pthread_mutex_unlock(&g_log_mutex);
    bool ok = false;
    const std::string out = quiet([&] { ok = parseJsonMessageLOG(cmd(c.processNo, c.front_type)); });
    EXPECT_TRUE(ok) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    // A taken command leaves one reply and one log entry, a refused one neither.
    EXPECT_EQ(take_reply_texts().size(), c.taken ? 1u : 0u) << c.name;
    pthread_mutex_lock(&g_log_mutex);
    EXPECT_EQ(g_log_entries.size(), c.taken ? 1u : 0u) << c.name;
    g_log_entries.clear();
    pthread_mutex_unlock(&g_log_mutex);
  }
}

TEST_F(RoleCommands, RealTimeCommandBecomesATriggerFileOfTheIndexes) {
  choose("cfg_3s_data");
  ScopedOverride<std::atomic<int>> init(INITFLAG, 1);
  // Builds a terminal whose monitor points have the given ids, in order.
  auto terminal = [](const std::string& id, std::vector<std::string> points) {
    ::terminal_dev t;
    t.terminal_id = id;
    for (const auto& p : points) {
      ::ledger_monitor m;
      m.monitor_id = p;
      t.line.push_back(m);
    }
    return t;
  };
  // Terminal A holds points a1 and a2; terminal B holds b1, b2 and b3.
  terminal_devlist = {terminal("A", {"a1", "a2"}), terminal("B", {"b1", "b2", "b3"})};
  auto body = [](const json& dev, const json& line) {
    return envelope({{"devSeries", dev}, {"line", line}, {"realData", true}, {"soeData", false}, {"limit", 5},
                     {"guid", "g"}});
  };
  const std::string trigger = root_.path() + "/etc/trigger3s/newtrigger.xml";
  struct Case {
    const char* name;
    std::string body;
    rocketmq::ConsumeStatus status;
    const char* message;
    const char* line_attr;   // nullptr: no file
  } cases[] = {
      // The point's position within its own terminal, whichever terminal
      // the command names.
      {"point of another terminal", body("A", "b3"), rocketmq::CONSUME_SUCCESS, "XML file created at: ",
       R"(Line="2" RealData="true" DevSeries="0" Limit="5" Count="0" SOEData="false")"},
      // Refused and consumed: delivered again they would be refused again.
      {"numeric line", body("A", 3), rocketmq::CONSUME_SUCCESS, "Type error while extracting fields: ", nullptr},
      {"empty device", body("", "a1"), rocketmq::CONSUME_SUCCESS, "command refused: \"devSeries\" is empty", nullptr},
      {"empty point", body("A", ""), rocketmq::CONSUME_SUCCESS, "rtdata is NULL.", nullptr},
      {"unknown terminal", body("C", "a1"), rocketmq::RECONSUME_LATER, "dev index or mp index is not found",
       nullptr},
      {"unknown point", body("B", "zz"), rocketmq::RECONSUME_LATER, "dev index or mp index is not found", nullptr},
  };
  // In the first case, Line="2" is b3's position in B (b1 0, b2 1, b3 2), although the command
  // names A. Malformed commands are consumed, since a redelivery would fail the same way, while an
  // unknown terminal or point asks for a later retry.
  for (const auto& c : cases) {
    // The trigger file is removed before each case, so its presence belongs to that case.
    std::filesystem::remove(trigger);
    rocketmq::MQMessageExt m;
    m.setBody(c.body);
    rocketmq::ConsumeStatus status = rocketmq::CONSUME_SUCCESS;
    // Both the callback's status and its console text, which quiet returns, are checked.
    const std::string out = quiet([&] { status = role_realtime_callback(m); });
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    const auto replies = take_reply_texts();
    // A refused command must leave no trigger file.
    if (c.line_attr == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(trigger)) << c.name;
      continue;
    }
    EXPECT_NE(read_file(trigger).find(c.line_attr), std::string::npos) << c.name << ": " << read_file(trigger);
    // A written file comes with exactly one acknowledgement.
    EXPECT_EQ(replies, std::vector<std::string>{"收到三秒数据指令"}) << c.name;
  }
}

class RoleLedgerUpdate : public RoleCommands {
 protected:
  // Ledger tests run as the cfg_stat_data role at index 1, with etc/ledgerupdate created for the
  // files.
  void SetUp() override {
    RoleCommands::SetUp();
    std::filesystem::create_directories(dir());
    choose("cfg_stat_data");
    g_front_seg_index = 1;
  }
  std::string dir() const { return root_.path() + "/etc/ledgerupdate"; }
};

// A terminal command with one monitor point, M1, which carries no terminal code or timestamp of
// its own; processNo 1 matches the fixture's index.
json terminal_command(const std::string& id, const std::string& name) {
  return {{"id", id},           {"name", name},       {"org_name", "Org"}, {"maint_name", "Maint"},
          {"stationName", "S"}, {"manufacturer", "M"}, {"status", "1"},    {"devType", "DT"},
          {"devKey", "K"},      {"series", "SER"},    {"processNo", 1},    {"ip", "10.0.0.1"},
          {"port", "102"},      {"updateTime", "2024-03-05 14:00:00"},
          {"monitorData", json::array({{{"id", "M1"}, {"name", "P1"}, {"voltageLevel", "10kV"}, {"status", "1"},
                                        {"lineNo", "1"}, {"ptType", "1"}}})}};
}

TEST_F(RoleLedgerUpdate, CommandWritesTheShorterRecordWhichThePassReadsAndApplies) {
  const json cmd = {{"code", "add_terminal"}, {"processNo", 1}, {"guid", "gu"},
                    {"data", json::array({terminal_command("T1", "Sub A")})}};
  // parseJsonMessageUD prints the parsed command and writes one file into dir().
  const std::string printed = quiet([&] { EXPECT_TRUE(parseJsonMessageUD(envelope(cmd), dir())); });
  // quarrin's printer: the point's terminal code, no MAC, no ratios.
  EXPECT_NE(printed.find("  Monitor 1:\nMonitor ID: M1\nTerminal Code: Sub A\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("mac: "), std::string::npos);
  EXPECT_EQ(take_reply_texts(), std::vector<std::string>{"收到台账更新指令"});

  // The one file, named by node, index, order of arrival, terminal and code.
  std::string path;
  // The directory holds just this one file, so the last entry is that file.
  for (const auto& e : std::filesystem::directory_iterator(dir())) path = e.path().string();
  const std::string name = std::filesystem::path(path).filename().string();
  // The file name is the 100_1_ prefix, a 19-character middle part, and _T1_add_terminal.xml; it
  // is checked by prefix, suffix and total length.
  EXPECT_EQ(name.rfind("100_1_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - std::string("_T1_add_terminal.xml").size()), "_T1_add_terminal.xml");
  EXPECT_EQ(name.size(), std::string("100_1_").size() + 19 + std::string("_T1_add_terminal.xml").size()) << name;
  // In the shorter record, terminalCode comes from the command's name, and the point's timestamp
  // and terminal_code are copied from the terminal's updateTime and name. No MAC or ratios are
  // written.
  EXPECT_EQ(read_file(path),
            "<ledger_update>\n"
            "  <guid>gu</guid>\n"
            "  <add>\n"
            "    <terminalData>\n"
            "      <id>T1</id>\n"
            "      <ip>10.0.0.1</ip>\n"
            "      <devType>DT</devType>\n"
            "      <maintName>Maint</maintName>\n"
            "      <orgName>Org</orgName>\n"
            "      <port>102</port>\n"
            "      <stationName>S</stationName>\n"
            "      <terminalCode>Sub A</terminalCode>\n"
            "      <updateTime>2024-03-05 14:00:00</updateTime>\n"
            "      <manufacturer>M</manufacturer>\n"
            "      <status>1</status>\n"
            "      <series>SER</series>\n"
            "      <processNo>1</processNo>\n"
            "      <devKey>K</devKey>\n"
            "      <monitorData>\n"
            "        <id>M1</id>\n"
            "        <name>P1</name>\n"
            "        <lineNo>1</lineNo>\n"
            "        <voltageLevel>10kV</voltageLevel>\n"
            "        <ptType>1</ptType>\n"
            "        <timestamp>2024-03-05 14:00:00</timestamp>\n"
            "        <terminal_code>Sub A</terminal_code>\n"
            "        <status>1</status>\n"
            "      </monitorData>\n"
            "    </terminalData>\n"
            "  </add>\n"
            "</ledger_update>\n");

  // A velmora file of the same index is not this role's.
  root_.write("etc/ledgerupdate/0_1_T9_add_terminal.xml", read_file(path));
  std::vector<LedgerChange> changes;
  // The pass returns 0 and reads only the file with this role's 100_1_ prefix, which gives one
  // change; it deletes that file, while the 0_1_ file stays.
  quiet([&] { EXPECT_EQ(parse_ledger_update_xml(changes), 0); });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, LedgerChange::add);
  EXPECT_EQ(changes[0].terminal.guid, "gu");
  ASSERT_EQ(changes[0].terminal.line.size(), 1u);
  EXPECT_EQ(changes[0].terminal.line[0].terminal_id, "Sub A");   // the working record's owner member
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/0_1_T9_add_terminal.xml"));

  std::vector<std::string> replies;
  // The hooks record each reply as guid|step|text, make a model named after the device type, and
  // install it by returning the model id.
  LedgerUpdateHooks hooks;
  hooks.reply = [&](const std::string& guid, const std::string& step, const std::string& text) {
    replies.push_back(guid + "|" + step + "|" + text);
  };
  hooks.fetch_model = [](const std::string& type) {
    FetchedModel m;
    m.dev_type = type;
    m.model_id = "model-" + type;
    return m;
  };
  hooks.install_model = [](FetchedModel& m) { return m.model_id; };
  ScopedOverride<int> delta(isdelta_flag, 0);
  // The model for DT is fetched ahead of time, keyed by the device type the terminal carries.
  std::map<std::string, FetchedModel> models{{"DT", hooks.fetch_model("DT")}};
  const std::string applied = quiet([&] {
    // The test holds ledgermtx around the applying pass.
    std::lock_guard<std::mutex> lock(ledgermtx);
    process_ledger_update(changes, models, hooks);
  });
  // quarrin's update copy: its labels, no MAC line.
  EXPECT_NE(applied.find("terminal_code: Sub A\n"), std::string::npos) << applied;
  EXPECT_EQ(applied.find("terminal_name: "), std::string::npos);
  EXPECT_NE(applied.find("monitor_id M1 uses delta wiring."), std::string::npos);
  // One reply comes for the added terminal, at step 2.
  EXPECT_EQ(replies, std::vector<std::string>{"gu|2|终端 id: T1 台账添加成功"});
  ASSERT_EQ(terminal_devlist.size(), 1u);
  const ::terminal_dev& t = terminal_devlist[0];
  EXPECT_EQ(t.terminal_code, "Sub A");
  EXPECT_EQ(t.org_name, "");   // not copied by an update
  ASSERT_EQ(t.line.size(), 1u);
  EXPECT_EQ(t.line[0].terminal_id, "Sub A");
  EXPECT_EQ(t.line[0].timestamp, t.timestamp);   // both as epoch seconds
  // The update converts updateTime, so its text form is gone.
  EXPECT_NE(t.timestamp, "2024-03-05 14:00:00");
}

TEST_F(RoleLedgerUpdate, PointTerminalCodeMissingOrEmpty) {
  root_.write("etc/ledgerupdate/100_1_T2_ledger_modify.xml",
              "<ledger_update><guid>g2</guid><modify><terminalData><id>T2</id><mac>AA</mac>"
              "<monitorData><id>M1</id><terminal_id>T2</terminal_id><CT1>5</CT1></monitorData>"
              "<monitorData><id>M2</id><terminal_code/></monitorData>"
              "<monitorData><id>M3</id><terminal_code>Sub B</terminal_code></monitorData>"
              "</terminalData></modify></ledger_update>");
  trigger_update_xml_t batch;
  // The file is written by hand with a MAC, a point terminal_id and a CT1 ratio, plus points whose
  // terminal_code is missing, empty and set.
  quiet([&] { ASSERT_EQ(load_ledger_update_from_xml(batch, dir() + "/100_1_T2_ledger_modify.xml"), 0); });
  ASSERT_EQ(batch.modify_updates.size(), 1u);
  const ::terminal_dev& t = batch.modify_updates[0];
  EXPECT_EQ(t.mac, "");   // quarrin reads no MAC ...
  ASSERT_EQ(t.line.size(), 3u);
  EXPECT_EQ(t.line[0].terminal_id, "N/A");   // ... nor a point's terminal id
  EXPECT_EQ(t.line[0].CT1, 0);                // ... nor ratios
  // An empty terminal_code element gives an empty id and a missing one gives N/A; a missing name
  // is N/A too.
  EXPECT_EQ(t.line[1].terminal_id, "");
  EXPECT_EQ(t.line[2].terminal_id, "Sub B");
  EXPECT_EQ(t.line[2].monitor_name, "N/A");
}

}  // namespace
