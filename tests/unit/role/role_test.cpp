// quarrin's role table and what it decides: node number, frontType, display
// name, test port, subscriptions, settings; and its shorter ledger record.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "core/config.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "ledger/ledger_download.h"
#include "mq/commands/subscriptions.h"
#include "mq/replies.h"
#include "role/role_front.h"
#include "shell/shell_program.h"
#include "role/role_ledger.h"
#include "role/role_table.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"
#include "role_fixture.h"

namespace {

// One subdirectory and what choosing it must set: node number, the two flags, frontType, display
// name, command subscriptions in order, and the test port.
struct RoleCase {
  std::string dir;
  uint32_t node;
  int three_secs;
  int auto_register;
  std::string front_type;
  std::string display;
  std::vector<std::string> subscriptions;
  // Port after check_process_index with TEST_PORT 11000, index 1 and count 2: a known role adds
  // its node number and the index, e.g. 11000 + 100 + 1 = 11101, while an unknown role leaves
  // 11000.
  int port_index1;   // TEST_PORT 11000, index 1 of 2
};

using RoleTable = RoleFixture;

TEST_F(RoleTable, EachSubdirectoryChoosesItsRole) {
  // Only an exact subdirectory name sets node number, flags and frontType. The three-second role
  // turns on three_secs_enabled and alone subscribes to RT, placed first; the statistics role
  // turns on auto registration; the recall role alone subscribes to RC, placed after UD.
  const std::vector<RoleCase> cases = {
      {"cfg_stat_data", 100, 0, 1, "stat", "稳态统计进程", {"F1_UD|ud", "F1_SET|set", "F1_LOG|log"}, 11101},
      {"cfg_3s_data", 200, 1, 0, "realTime", "实时数据进程",
       {"F1_RT|rt", "F1_UD|ud", "F1_SET|set", "F1_LOG|log"}, 11201},
      {"cfg_soe_comtrade", 300, 0, 0, "comtrade", "暂态和告警进程", {"F1_UD|ud", "F1_SET|set", "F1_LOG|log"}, 11301},
      {"cfg_recallhis_data", 600, 0, 0, "recall", "稳态补招进程",
       {"F1_UD|ud", "F1_RC|rc", "F1_SET|set", "F1_LOG|log"}, 11601},
      // Only the display name follows a role word inside a longer name.
      {"cfg_3s_data_x", 0, 0, 0, "unknown", "实时数据进程", {"F1_UD|ud", "F1_SET|set", "F1_LOG|log"}, 11000},
      {"old_cfg_stat_data", 0, 0, 0, "unknown", "稳态统计进程", {"F1_UD|ud", "F1_SET|set", "F1_LOG|log"}, 11000},
      {"velmoraproc", 0, 0, 0, "unknown", "unknown", {"F1_UD|ud", "F1_SET|set", "F1_LOG|log"}, 11000},
  };
  // Each expected subscription is the instance, "_", the topic, then "|" and the tag, e.g.
  // "F1_UD|ud".
  ScopedOverride<std::string> inst(FRONT_INST, "F1");
  ScopedOverride<std::string> rt(G_MQCONSUMER_TOPIC_RT, "RT"), rtt(G_MQCONSUMER_TAG_RT, "rt");
  ScopedOverride<std::string> ud(G_MQCONSUMER_TOPIC_UD, "UD"), udt(G_MQCONSUMER_TAG_UD, "ud");
  ScopedOverride<std::string> rc(G_MQCONSUMER_TOPIC_RC, "RC"), rct(G_MQCONSUMER_TAG_RC, "rc");
  ScopedOverride<std::string> set(G_MQCONSUMER_TOPIC_SET, "SET"), sett(G_MQCONSUMER_TAG_SET, "set");
  ScopedOverride<std::string> log(G_MQCONSUMER_TOPIC_LOG, "LOG"), logt(G_MQCONSUMER_TAG_LOG, "log");
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.dir);
    // choose zeroes the node number and both flags before picking the role, so each case starts
    // from the same values.
    choose(c.dir);
    EXPECT_EQ(g_node_id, c.node);
    EXPECT_EQ(three_secs_enabled, c.three_secs);
    EXPECT_EQ(auto_register_report_enabled, c.auto_register);
    // The free functions and the role object must agree.
    EXPECT_EQ(get_front_type_from_subdir(), c.front_type);
    EXPECT_EQ(get_front_msg_from_subdir(), c.display);
    EXPECT_EQ(program_role().front_type(), c.front_type);
    EXPECT_EQ(program_role().log_name(), c.display);

    std::vector<std::string> got;
    for (const auto& s : command_subscriptions()) got.push_back(s.topic + "|" + s.tag);
    EXPECT_EQ(got, c.subscriptions);

    // Reset for each case because an accepted check rewrites TEST_PORT.
    TEST_PORT = 11000;
    g_front_seg_index = 1;
    g_front_seg_num = 2;
    std::string error;
    ASSERT_TRUE(check_process_index(&error)) << error;
    EXPECT_EQ(TEST_PORT, c.port_index1);
  }
}

// With count 0 the statistics role adds its node number and index 0, giving 11100; an unknown role
// keeps 11000 even when accepted; index 5 of 4 is refused and the port stays.
TEST_F(RoleTable, PortRuleForSingleProcessAndUnknownRole) {
  const struct {
    const char* dir;
    int index;
    int count;
    bool accepted;
    int port;   // TEST_PORT 11000 before
  } cases[] = {
      {"cfg_stat_data", 0, 0, true, 11100},
      {"anything", 3, 4, true, 11000},
      {"cfg_3s_data", 5, 4, false, 11000},   // a refused index changes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    choose(c.dir);
    TEST_PORT = 11000;
    g_front_seg_index = c.index;
    g_front_seg_num = c.count;
    // A null error pointer is allowed here.
    EXPECT_EQ(check_process_index(nullptr), c.accepted);
    EXPECT_EQ(TEST_PORT, c.port);
  }
}

// Before any choose the role is velmora's, with frontType "velmora"; afterwards heartbeats and
// replies carry the role's frontType, and processNo comes from g_front_seg_index.
TEST_F(RoleTable, RepliesCarryTheRoleFrontTypeAndVelmoraKeepsItsOwn) {
  ScopedOverride<std::string> inst(FRONT_INST, "F1");
  g_front_seg_index = 1;
  EXPECT_EQ(build_heartbeat_json("1"), R"({"frontType":"velmora","nodeId":"F1","processNo":1,"status":"1"})");
  choose("cfg_3s_data");
  EXPECT_EQ(build_heartbeat_json("1"), R"({"frontType":"realTime","nodeId":"F1","processNo":1,"status":"1"})");
  EXPECT_EQ(build_reply_json("g", "1", "ok"),
            R"({"frontType":"realTime","guid":"g","nodeId":"F1","processNo":1,"result":"ok","step":"1"})");
}

// Among these cases only the statistics role at index 1 both keeps the ledger cache and checks the
// process count.
TEST_F(RoleTable, ProcessControllerIsStatisticsProcessOne) {
  const struct {
    const char* dir;
    int index;
    bool controller;
  } cases[] = {{"cfg_stat_data", 1, true}, {"cfg_stat_data", 0, false}, {"cfg_stat_data", 2, false},
               {"cfg_3s_data", 1, false},  {"cfg_recallhis_data", 1, false}};
  for (const auto& c : cases) {
    choose(c.dir);
    g_front_seg_index = c.index;
    EXPECT_EQ(program_role().stores_ledger_cache(c.index), c.controller) << c.dir << c.index;
    EXPECT_EQ(program_role().checks_process_count(c.index), c.controller) << c.dir << c.index;
  }
  // velmora: process 1 checks, process 0 and 1 keep the cache.
  set_program_role(nullptr);
  EXPECT_TRUE(program_role().checks_process_count(1));
  EXPECT_FALSE(program_role().checks_process_count(0));
  EXPECT_TRUE(program_role().stores_ledger_cache(0));
}

// velmora accepts its own word but not "stat" and gives log commands no frontType. The
// three-second role accepts "stat", "recall" and "all", but not its own "realTime", "velmora",
// "comtrade" or an empty string.
TEST_F(RoleTable, ProcessControlAndLogCommandRules) {
  // velmora: its product word or "all"; no frontType rule for log commands.
  EXPECT_TRUE(program_role().accepts_process_front_type("velmora"));
  EXPECT_FALSE(program_role().accepts_process_front_type("stat"));
  EXPECT_EQ(program_role().log_command_front_type(), "");
  choose("cfg_3s_data");
  for (const char* ft : {"stat", "recall", "all"}) EXPECT_TRUE(program_role().accepts_process_front_type(ft)) << ft;
  for (const char* ft : {"velmora", "realTime", "comtrade", ""}) {
    EXPECT_FALSE(program_role().accepts_process_front_type(ft)) << ft;
  }
  // The log command names the role by its subdirectory.
  EXPECT_EQ(program_role().log_command_front_type(), "cfg_3s_data");
  // At the same index, process control belongs to the statistics role and not to the three-second
  // one.
  g_front_seg_index = 1;
  EXPECT_FALSE(program_role().controls_processes(1));
  choose("cfg_stat_data");
  EXPECT_TRUE(program_role().controls_processes(1));
}

// velmora builds the key from terminal id and number, "monitor.T1.2" plus the suffix; the comtrade
// role uses the point id, "monitor.M1" plus ".COM" or ".DATA".
TEST_F(RoleTable, PointLoggerKeysFollowThePointId) {
  EXPECT_EQ(program_role().monitor_logger_key("T1", "M1", "2", ".COM"), "monitor.T1.2.COM");
  choose("cfg_soe_comtrade");
  EXPECT_EQ(program_role().monitor_logger_key("T1", "M1", "2", ".COM"), "monitor.M1.COM");
  EXPECT_EQ(program_role().monitor_logger_key("T1", "M1", "2", ".DATA"), "monitor.M1.DATA");
}

// All roles own the same four directories; the three-second role adds etc/trigger3s, the recall
// role etc/recall, and an unknown name adds none.
TEST_F(RoleTable, EachRoleOwnsTheDirectoriesItUses) {
  const std::vector<std::string> common = {"dat", "etc/ledgerupdate", "dat/ledger", "dat/qvvr"};
  const struct {
    const char* dir;
    std::vector<std::string> more;  // beyond the common ones
  } cases[] = {
      {"cfg_stat_data", {}},
      {"cfg_3s_data", {"etc/trigger3s"}},
      {"cfg_soe_comtrade", {}},
      {"cfg_recallhis_data", {"etc/recall"}},
      {"cfg_nothing_known", {}},
  };
  // Fetched once: owned_dirs looks at the role chosen when it is called, so the same object yields
  // each case's list.
  const FrontWork work = quarrin_front_work();
  ASSERT_TRUE(work.owned_dirs);
  for (const auto& c : cases) {
    choose(c.dir);
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(work.owned_dirs(), expected) << c.dir;
  }
}

// Blanks the cloud keys, the log topic and both test lists for each test and puts their values
// back after it; root_ holds the config file.
class RoleConfig : public RoleFixture {
 protected:
  ScopedOverride<std::string> cloud_topic_{G_MQCONSUMER_TOPIC_CLOUD, ""};
  ScopedOverride<std::string> cloud_tag_{G_MQCONSUMER_TAG_CLOUD, ""};
  ScopedOverride<std::string> cloud_key_{G_MQCONSUMER_KEY_CLOUD, ""};
  ScopedOverride<std::string> log_topic_{G_MQCONSUMER_TOPIC_LOG, ""};
  ScopedOverride<std::string> list_{G_TEST_LIST, ""};
  ScopedOverride<std::vector<std::string>> array_{TESTARRAY, {}};
  TempRoot root_;
};

// Under the statistics role loadConfig skips the three cloud keys but reads the log topic.
// TestList is unquoted, split on commas, trimmed, and empty parts dropped: " a , ,b,  " gives
// {"a", "b"}.
TEST_F(RoleConfig, CloudKeysAreUnknownToTheRoleProgram) {
  root_.write("config/front.cfg",
              "[RocketMq]\nConsumerTopicCLOUD = C\nConsumerTagCLOUD = c\nConsumerKeyCLOUD = k\n"
              "ConsumerTopicLOG = L\nTestList = \" a , ,b,  \"\n");
  choose("cfg_stat_data");
  loadConfig(root_.path() + "/config/front.cfg");
  EXPECT_EQ(G_MQCONSUMER_TOPIC_CLOUD, "");
  EXPECT_EQ(G_MQCONSUMER_TAG_CLOUD, "");
  EXPECT_EQ(G_MQCONSUMER_KEY_CLOUD, "");
  EXPECT_EQ(G_MQCONSUMER_TOPIC_LOG, "L");
  EXPECT_EQ(TESTARRAY, (std::vector<std::string>{"a", "b"}));

  // velmora reads them.
  set_program_role(nullptr);
  loadConfig(root_.path() + "/config/front.cfg");
  EXPECT_EQ(G_MQCONSUMER_TOPIC_CLOUD, "C");
}

// A config file that does not exist leaves TESTARRAY as it was.
TEST_F(RoleConfig, MissingFileLeavesTheTestListAlone) {
  choose("cfg_stat_data");
  TESTARRAY = {"kept"};
  loadConfig(root_.path() + "/config/none.cfg");
  EXPECT_EQ(TESTARRAY, (std::vector<std::string>{"kept"}));
}

// --- the shorter ledger record -------------------------------------------

nlohmann::json terminal_json(int points) {
  // "node" is "9" and "processNo" is "2" so the reader's choice of key shows; each point's ct1 of
  // 600 shows whether ratios are read.
  nlohmann::json t = {{"id", "T1"},          {"ip", "10.0.0.1"},       {"name", "Sub A"},
                      {"org_name", "Org"},   {"maint_name", "Maint"},  {"stationName", "St"},
                      {"manufacturer", "F"}, {"status", 1},            {"devType", "PQ"},
                      {"devKey", "K"},       {"series", "S"},          {"port", 502},
                      {"updateTime", "2025-06-01 08:00:00"},           {"processNo", "2"},
                      {"maxProcessNum", 3},  {"node", "9"}};
  t["monitorData"] = nlohmann::json::array();
  for (int i = 0; i < points; ++i) {
    // lineNo runs from 1, so point i gets i + 1.
    t["monitorData"].push_back({{"id", "M" + std::to_string(i)}, {"terminal_code", "Sub A"}, {"name", "P"},
                                {"lineNo", i + 1}, {"voltageLevel", "10kV"}, {"ptType", "0"},
                                {"updateTime", "2025-06-01 08:00:00"}, {"status", "0"},
                                {"deviceId", "X"}, {"ct1", 600}});
  }
  return t;
}

// quarrin reads the shared record in its form: its keys, ten points, a
// point's terminal code in the point's owner member, no ratios.
TEST(RoleLedgerRecord, ReadsTheRoleKeysAndKeepsTenPoints) {
  // Twelve points in, the first ten kept, line[9] being M9; numeric members such as status, port
  // and maxProcessNum come back as text.
  const terminal_dev dev = role::read_ledger_terminal(terminal_json(12));
  EXPECT_EQ(dev.terminal_id, "T1");
  EXPECT_EQ(dev.terminal_code, "Sub A");
  EXPECT_EQ(dev.org_name, "Org");
  EXPECT_EQ(dev.maint_name, "Maint");
  EXPECT_EQ(dev.station_name, "St");
  EXPECT_EQ(dev.tmnl_factory, "F");
  EXPECT_EQ(dev.tmnl_status, "1");
  EXPECT_EQ(dev.dev_key, "K");
  EXPECT_EQ(dev.dev_series, "S");
  EXPECT_EQ(dev.port, "502");
  EXPECT_EQ(dev.timestamp, "2025-06-01 08:00:00");
  // The serving process comes from "processNo", never from "node".
  EXPECT_EQ(dev.processNo, "2");
  EXPECT_EQ(dev.maxProcessNum, "3");
  EXPECT_EQ(dev.mac, "");
  ASSERT_EQ(dev.line.size(), 10u);
  EXPECT_EQ(dev.line[9].monitor_id, "M9");
  EXPECT_EQ(dev.line[0].terminal_id, "Sub A");
  // lineNo 1 becomes the point's logical_device_seq "1".
  EXPECT_EQ(dev.line[0].logical_device_seq, "1");
  EXPECT_EQ(dev.line[0].timestamp, "2025-06-01 08:00:00");
  EXPECT_EQ(dev.line[0].CT1, 0);   // no ratios in quarrin's form

  // A record with only an id: processNo falls back to "N/A" and there are no points.
  nlohmann::json bare = {{"id", "T2"}};
  const terminal_dev none = role::read_ledger_terminal(bare);
  EXPECT_EQ(none.processNo, "N/A");
  EXPECT_TRUE(none.line.empty());
}

// The update copies identity and port, turns times into epoch seconds and replaces the points,
// while org_name, maxProcessNum and mac stay as they were.
TEST(RoleLedgerRecord, UpdateCopiesIdentityTimeAndPoints) {
  // Starts at 0 so the wiring text "1" on point M1 is seen setting it to 1.
  ScopedOverride<int> delta(isdelta_flag, 0);
  terminal_dev target;
  target.org_name = "old org";
  target.dev_key = "old key";
  target.line.resize(3);
  terminal_dev update;
  update.terminal_id = "T1";
  update.terminal_code = "Sub";
  update.org_name = "new org";       // not copied
  update.maxProcessNum = "5";        // not copied
  update.mac = "00-11-22-33-44-55";  // not copied: quarrin keeps no MAC
  update.port = "7";
  update.timestamp = "2025-06-01 08:00:00";
  for (const auto& [id, wiring, time] : {std::tuple{"M1", "1", "2025-06-01 08:00:00"}, std::tuple{"", "", ""},
                                         std::tuple{"M3", "0", ""}}) {
    ledger_monitor m;
    m.monitor_id = id;
    m.terminal_id = "Sub";
    m.terminal_connect = wiring;
    m.timestamp = time;
    update.line.push_back(m);
  }
  FakeConsoleSink console;
  ASSERT_EQ(update_one_terminal_ledger(update, target, role::terminal_update_form()), 0);
  const std::string out = console.out();
  EXPECT_NE(out.find("terminal_code: Sub\n"), std::string::npos);
  EXPECT_EQ(out.find("mac: "), std::string::npos);
  EXPECT_NE(out.find("monitor_id M1 uses delta wiring."), std::string::npos);
  EXPECT_EQ(target.org_name, "old org");
  EXPECT_EQ(target.maxProcessNum, "");
  EXPECT_EQ(target.mac, "");
  EXPECT_EQ(target.dev_key, "old key");   // empty in the update: kept
  EXPECT_EQ(target.port, "7");
  EXPECT_EQ(isdelta_flag, 1);
  // tm_year counts from 1900 and tm_mon from 0, so these fields match the update's time text;
  // tm_isdst -1 lets mktime decide daylight saving when giving local epoch seconds.
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = 8;
  tm.tm_isdst = -1;
  EXPECT_EQ(target.timestamp, std::to_string(static_cast<long long>(std::mktime(&tm))));
  // Points up to the first without an id, with their time as epoch seconds.
  ASSERT_EQ(target.line.size(), 1u);
  EXPECT_EQ(target.line[0].timestamp, target.timestamp);
  EXPECT_EQ(target.line[0].terminal_id, "Sub");

  // An unparsable time makes the update fail with -1 after terminal_id has already been copied.
  terminal_dev bad;
  bad.terminal_id = "T9";
  bad.timestamp = "yesterday";
  console.clear();
  EXPECT_EQ(update_one_terminal_ledger(bad, target, role::terminal_update_form()), -1);
  EXPECT_NE(console.err().find("Error: invalid timestamp format."), std::string::npos);
  EXPECT_EQ(target.terminal_id, "T9");   // copied before the time failed
  EXPECT_EQ(target.line.size(), 1u);     // points untouched
}

// print_terminal numbers points from 1 and the map printer from 0; neither prints a MAC or a
// ratio.
TEST(RoleLedgerRecord, PrintersShowNoMacOrRatios) {
  const terminal_dev dev = role::read_ledger_terminal(terminal_json(1));
  FakeConsoleSink console;
  role::print_terminal(dev);
  std::map<std::string, terminal_dev> map{{"T1", dev}};
  role::printTerminalDevMap(map);
  const std::string out = console.out();
  EXPECT_NE(out.find("Terminal Code: Sub A\n"), std::string::npos);
  EXPECT_NE(out.find("  Monitor 1:\nMonitor ID: M0\nTerminal Code: Sub A\n"), std::string::npos);
  EXPECT_NE(out.find(", MaxProcessNum: 3, Address: 10.0.0.1, Port: 502, Timestamp: 2025-06-01 08:00:00\n"),
            std::string::npos);
  EXPECT_NE(out.find("  Monitor [0] ID: M0, Code: Sub A,"), std::string::npos);
  EXPECT_EQ(out.find("mac"), std::string::npos);
  EXPECT_EQ(out.find("CT1"), std::string::npos);
}

}  // namespace
