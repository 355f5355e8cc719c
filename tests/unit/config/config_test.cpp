/*
 * Exercises the loader of front.cfg and the checks built on the process-wide settings it fills:
 * how lines, sections, comments and numbers are read, which keys and empty settings are warned
 * about, when the launcher refuses a start, how the printout masks secrets, and how the process
 * index moves the test port. The ConfigFile fixture writes each test's text to a file in a fresh
 * temporary directory and loads it through loadConfig. Its ScopedOverride members put every
 * touched global back when the fixture is destroyed, so tests can run in any order. Warnings are
 * read from a FakeConsoleSink that is alive during the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/startup.h"
#include "core/config.h"
#include "core/program_role.h"
#include "core/process_globals.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

// Members are built before SetUp runs, so the overrides capture the values the process had before
// SetUp clears them, and they restore those values after TearDown.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl becomes the directory's name. A failed ASSERT
    // here ends the test before dir_ is set.
    char tmpl[] = "/tmp/cfgtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/front.cfg";
    // Cleared so that a value a test expects must come from its own load and not from an earlier
    // test. TEST_PORT and IED_COUNT get known numbers, which MissingFileKeepsEverySetting checks
    // are left alone.
    FRONT_INST.clear();
    WEB_DEVICE.clear();
    G_TEST_LIST.clear();
    G_MQPRODUCER_SECRETKEY.clear();
    G_MQCONSUMER_SECRETKEY.clear();
    TESTARRAY.clear();
    TEST_PORT = 11000;
    IED_COUNT = 300;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a test that leaves other entries under dir_ must
    // remove them itself, as AStartWithoutSettingsIsRefusedNamingTheFile does.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void load(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before loadConfig
    // opens the file.
    std::ofstream(path_) << text;
    loadConfig(path_);
  }
  std::string dir_, path_;
  // The settings these tests load or set, restored afterwards.
  ScopedOverride<std::string> inst_{FRONT_INST};
  ScopedOverride<std::string> web_device_{WEB_DEVICE};
  ScopedOverride<std::string> test_list_{G_TEST_LIST};
  ScopedOverride<std::string> producer_secret_{G_MQPRODUCER_SECRETKEY};
  ScopedOverride<std::string> consumer_secret_{G_MQCONSUMER_SECRETKEY};
  ScopedOverride<std::vector<std::string>> test_array_{TESTARRAY};
  ScopedOverride<int> test_port_{TEST_PORT};
  ScopedOverride<int> ied_count_{IED_COUNT};
};

TEST_F(ConfigFile, ValuesAreReadAsTheFileWritesThem) {
  struct Case {
    const char* line;
    std::string expected_web_device;
  } cases[] = {
      {"WebDevice = \"http://h/x\"", "http://h/x"},   // quotes removed
      {"WebDevice = \"", "\""},                       // a lone quote stays
      {"WebDevice = \"\"", ""},                       // two quotes: empty
      {"WebDevice = x ; old", "x ; old"},             // ';' inside a value is text
      {"WebDevice=  spaced out  ", "spaced out"},
      {"WebDevice = a=b", "a=b"},                      // split at the first '='
  };
  for (const auto& c : cases) {
    // Reset for each case, so a case whose expected value equals the previous result still proves
    // its own line was read.
    WEB_DEVICE = "unchanged";
    load(std::string("[Http]\n") + c.line + "\n");
    EXPECT_EQ(WEB_DEVICE, c.expected_web_device) << c.line;
  }
}

TEST_F(ConfigFile, SectionsCommentsAndKeysFollowTheFileRules) {
  // Traced: FrontInst before any section is dropped, "[ Http ]" is trimmed to Http, both comment
  // styles are skipped, lower-case [flag] matches no section, and of two FrontInst lines the later
  // one wins, giving "last".
  load("FrontInst = before-any-section\n"
       "[ Http ]\n"
       "WebDevice = w\n"
       "; WebDevice = commented\n"
       "# WebDevice = commented\n"
       "no equals sign here\n"
       "[flag]\n"
       "frontinst = lower-case-section\n"
       "[Flag]\n"
       "FrontInst = first\n"
       "FrontInst = last\n"
       "Unknown = ignored\n");
  EXPECT_EQ(WEB_DEVICE, "w");
  EXPECT_EQ(FRONT_INST, "last");
}

// A value that is not a whole number still takes its leading number, but is
// named: "GatewayPort = abc" used to connect every link to port 0 silently.
TEST_F(ConfigFile, IntSettingsTakeTheLeadingNumberAndNameAValueThatIsNoNumber) {
  struct Case {
    const char* value;
    int expected;
    bool warned;
  } cases[] = {{"12000abc", 12000, true}, {"abc", 0, true},          {"  -5", -5, false},
               {"+7", 7, false},          {"99999999999", 0, true}, {"", 0, true}};
  for (const auto& c : cases) {
    FakeConsoleSink console;
    load(std::string("[RocketMq]\nTestPort = ") + c.value + "\n");
    EXPECT_EQ(TEST_PORT, c.expected) << c.value;
    std::string value = c.value;
    trim(value);
    const std::string warning = "【WARN】front.cfg line 2: RocketMq.TestPort = \"" + value +
                                "\" is not a whole number; it is read as " + std::to_string(c.expected) + "\n";
    EXPECT_EQ(console.err(), c.warned ? warning : "") << c.value;
  }
}

// The fixture starts every required setting at "x", so warnings() is empty until a test empties
// one.
class RequiredSettings : public ::testing::Test {
 protected:
  // Every required setting, set for the case and restored afterwards.
  std::string* settings_[16] = {
      &FRONT_INST,       &FRONT_IP,  &GATEWAY_IP,     &TERMINAL_STATUS, &WEB_DEVICE,          &WEB_ICD,
      &WEB_FILEDOWNLOAD, &WEB_EVENT, &WEB_FILEUPLOAD, &TOPIC_RTDATA,    &TOPIC_STAT,          &G_ROCKETMQ_PRODUCER,
      &G_MQPRODUCER_IPPORT, &Heart_Beat_Topic, &Topic_Reply_Topic, &G_MQCONSUMER_IPPORT};
  std::vector<std::unique_ptr<ScopedOverride<std::string>>> saved_;
  void SetUp() override {
    // The fixture lists every required setting, and this check fails if required_settings() gains
    // or loses an entry.
    ASSERT_EQ(required_settings().size(), std::size(settings_));
    for (std::string* s : settings_) saved_.push_back(std::make_unique<ScopedOverride<std::string>>(*s, "x"));
  }
  std::string warnings() {
    FakeConsoleSink console;
    warn_empty_required_settings();
    return console.err();
  }
};

TEST_F(RequiredSettings, EachEmptyOneIsNamedWithWhatFollows) {
  EXPECT_EQ(warnings(), "");
  FRONT_INST.clear();
  // Traced: three settings are emptied, and exactly three lines are expected, in the order shown.
  TOPIC_STAT = "  ";  // blank counts as empty
  WEB_EVENT.clear();
  EXPECT_EQ(warnings(),
            "【WARN】front.cfg: Flag.FrontInst is empty: commands are subscribed on \"_<topic>\" topics no platform "
            "sends to, and replies, heartbeats and log records name no front instance\n"
            "【WARN】front.cfg: Http.WebEvent is empty: event reports are not delivered; they wait in dat/qvvr/\n"
            "【WARN】front.cfg: Queue.HisTopic is empty: statistics messages are dropped\n");
}

// The role program has no device links: it publishes no data and reports
// no event, so those settings are no concern of its.
TEST_F(RequiredSettings, AProgramWithoutLinksIsNotToldAboutTheLinksSettings) {
  struct NoLinks : ProgramRole {
    bool links_devices() const override { return false; }
  };
  // The role is reset before the EXPECT, so a failed expectation still leaves no role behind for
  // later tests. GATEWAY_IP is emptied as well, yet no line about it is expected.
  set_program_role(std::make_unique<NoLinks>());
  FRONT_INST.clear();
  WEB_EVENT.clear();
  GATEWAY_IP.clear();
  const std::string err = warnings();
  set_program_role(nullptr);
  EXPECT_EQ(err, "【WARN】front.cfg: Flag.FrontInst is empty: commands are subscribed on \"_<topic>\" topics no "
                 "platform sends to, and replies, heartbeats and log records name no front instance\n");
}

TEST_F(ConfigFile, TestListIsSplitIntoTrimmedNonEmptyItems) {
  // Traced: "  , a, ,b," splits into five pieces, trims each one and drops the three empty ones,
  // leaving {"a", "b"}.
  load("[RocketMq]\nTestList =  , a, ,b,\n");
  EXPECT_EQ(TESTARRAY, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConfigFile, MissingFileKeepsEverySetting) {
  FRONT_INST = "kept";
  TESTARRAY = {"x"};
  FakeConsoleSink console;
  loadConfig(dir_ + "/absent.cfg");
  std::string err = console.err();
  // An unreadable file ends the load with this line alone. FRONT_INST, TESTARRAY and IED_COUNT
  // keep the values set before the call.
  EXPECT_EQ(err, "无法打开配置文件： " + dir_ + "/absent.cfg\n");
  EXPECT_EQ(FRONT_INST, "kept");
  EXPECT_EQ(TESTARRAY, std::vector<std::string>{"x"});
  EXPECT_EQ(IED_COUNT, 300);
}

TEST_F(ConfigFile, AStartWithoutSettingsIsRefusedNamingTheFile) {
  // The installation root the launcher checks: <root>/config/front.cfg.
  const std::string config_dir = dir_ + "/config";
  const std::string cfg = config_dir + "/front.cfg";
  ASSERT_EQ(mkdir(config_dir.c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file; "<dir>": a directory in its place
    const char* reason;  // empty: the start goes on
  } cases[] = {
      {"missing", nullptr, "cannot be read (No such file or directory)"},
      {"empty", "", "holds no setting"},
      {"blanks, comments and a section", "\n  \n; old\n# note\n[Flag]\n", "holds no setting"},
      {"a directory", "<dir>", "holds no setting"},
      {"one setting", "[Flag]\nFrontInst = F1\n", ""},
  };
  for (const auto& c : cases) {
    // Both calls run on each case because the previous case may have left a file or a directory at
    // cfg. The call that finds nothing there just fails.
    std::remove(cfg.c_str());
    rmdir(cfg.c_str());
    if (c.text != nullptr && std::string(c.text) == "<dir>") {
      ASSERT_EQ(mkdir(cfg.c_str(), 0755), 0);
    } else if (c.text != nullptr) {
      std::ofstream(cfg) << c.text;
    }
    FakeConsoleSink console;
    const int loaded = loadConfig(cfg);
    const std::string refusal = config_file_refusal(cfg, loaded);
    // An empty reason marks the case that should load: loadConfig returns 1 and
    // config_file_refusal gives "".
    if (*c.reason == '\0') {
      EXPECT_EQ(loaded, 1) << c.name;
      EXPECT_EQ(refusal, "") << c.name;
      continue;
    }
    EXPECT_NE(refusal.find(cfg + " " + c.reason), std::string::npos) << c.name << ": " << refusal;
    // The launcher's verdict: the same line, and a status that is not 0.
    const StartRefusal verdict = check_settings_before_detach(dir_);
    EXPECT_EQ(verdict.status, kRefusedSettingsStatus) << c.name;
    EXPECT_NE(verdict.status, 0) << c.name;
    EXPECT_EQ(verdict.text, refusal) << c.name;
  }
  std::remove(cfg.c_str());
  rmdir(config_dir.c_str());
}

TEST_F(ConfigFile, PrintoutMasksSecretsAndAlignsNames) {
  load("[RocketMq]\nSecretKey = p-secret\nConsumerSecretKey = c-secret\nTestList = a,b\n"
       "[Flag]\nFrontInst = F1\n");
  FakeConsoleSink console;
  printConfig();
  std::string out = console.out();
  EXPECT_EQ(out.find("p-secret"), std::string::npos);
  EXPECT_EQ(out.find("c-secret"), std::string::npos);
  // Each name is padded to a fixed column before " = ". A secret shows as ****** instead of its
  // value.
  EXPECT_NE(out.find("G_MQPRODUCER_SECRETKEY         = ******\n"), std::string::npos);
  EXPECT_NE(out.find("FRONT_INST                     = F1\n"), std::string::npos);
  EXPECT_NE(out.find("TESTARRAY                      = [a, b]\n"), std::string::npos);
  EXPECT_NE(out.find("FRONT_IP                       = \nGATEWAY_IP                     = 127.0.0.1\n"
                     "GATEWAY_PORT                   = 1056\n"),
            std::string::npos);
  EXPECT_EQ(out.rfind("------- Loaded Configuration -------\n", 0), 0u);
  // The printout is expected to hold no line with CLOUD in it.
  EXPECT_EQ(out.find("CLOUD"), std::string::npos);
}

TEST_F(ConfigFile, KeysThatAreNoSettingAreNamedWithTheirLine) {
  struct Case {
    const char* text;
    std::string warning;  // empty: none
  } cases[] = {
      {"[Flag]\nFrontInst = ok\nFronInst = typo\n",
       "【WARN】front.cfg line 3: unknown key \"FronInst\" in [Flag]; ignored\n"},
      {"; comment\n[Flag]\nWebDevice = http://x\n",
       "【WARN】front.cfg line 3: key \"WebDevice\" in [Flag] belongs in [Http]; ignored\n"},
      {"TestPort = 12000\n", "【WARN】front.cfg line 1: key \"TestPort\" before any section belongs in [RocketMq]; ignored\n"},
      {"[flag]\nFrontInst = x\n", "【WARN】front.cfg line 2: key \"FrontInst\" in [flag] belongs in [Flag]; ignored\n"},
      {"[Flag]\nFrontInst: x\n",
       "【WARN】front.cfg line 2: \"FrontInst: x\" is no section, key = value or comment; ignored\n"},
      {"[Http\nWebDevice = w\n",
       "【WARN】front.cfg line 1: \"[Http\" is no section, key = value or comment; ignored\n"
       "【WARN】front.cfg line 2: key \"WebDevice\" before any section belongs in [Http]; ignored\n"},
      {"[Flag]\nFrontInst = ok\n\n# FronInst = commented out\n[Http]\nWebDevice = w\n", ""},
  };
  for (const auto& c : cases) {
    FakeConsoleSink console;
    load(c.text);
    EXPECT_EQ(console.err(), c.warning) << c.text;
  }
}

TEST(CommandTopics, EachEmptyTopicIsNamedOnce) {
  std::string* topics[] = {&G_MQCONSUMER_TOPIC_RT, &G_MQCONSUMER_TOPIC_UD, &G_MQCONSUMER_TOPIC_RC,
                           &G_MQCONSUMER_TOPIC_SET, &G_MQCONSUMER_TOPIC_LOG, &G_MQCONSUMER_TOPIC_CLOUD};
  ScopedOverride<std::string> rt(G_MQCONSUMER_TOPIC_RT), ud(G_MQCONSUMER_TOPIC_UD), rc(G_MQCONSUMER_TOPIC_RC),
      set(G_MQCONSUMER_TOPIC_SET), log(G_MQCONSUMER_TOPIC_LOG), cloud(G_MQCONSUMER_TOPIC_CLOUD);
  // With every topic set first, the baseline has no warning. Clearing RC and CLOUD then yields
  // exactly those two lines, each named once.
  for (std::string* t : topics) *t = "T";
  {
    FakeConsoleSink console;
    warn_unset_command_topics();
    EXPECT_EQ(console.err(), "");
  }
  G_MQCONSUMER_TOPIC_RC.clear();
  G_MQCONSUMER_TOPIC_CLOUD.clear();
  FakeConsoleSink console;
  warn_unset_command_topics();
  EXPECT_EQ(console.err(),
            "【WARN】front.cfg: RocketMq.ConsumerTopicRC is empty: recall commands are not received\n"
            "【WARN】front.cfg: RocketMq.ConsumerTopicCLOUD is empty: cloud-control commands are not received\n");
}

TEST(ProcessIndex, ValidPairsMoveTheTestPortAndOthersFail) {
  struct Case {
    int index, count;
    bool ok;
    int port;
  } cases[] = {{0, 0, true, 11000}, {2, 3, true, 11002}, {3, 3, true, 11003}, {4, 3, false, 11000},
               {0, 3, false, 11000}, {-1, 0, false, 11000}, {2, 0, false, 11000}};
  ScopedOverride index(g_front_seg_index);
  ScopedOverride count(g_front_seg_num);
  ScopedOverride port(TEST_PORT);
  for (const auto& c : cases) {
    g_front_seg_index = c.index;
    g_front_seg_num = c.count;
    // The port is reset on each case, since a valid pair shifts it and a later case would
    // otherwise start from the shifted value.
    TEST_PORT = 11000;
    std::string error;
    FakeConsoleSink console;
    bool ok = check_process_index(&error);
    EXPECT_EQ(ok, c.ok) << c.index << "_" << c.count;
    EXPECT_EQ(TEST_PORT, c.port) << c.index << "_" << c.count;
    if (!c.ok) {
      EXPECT_NE(error.find("【ERROR】前置当前进程的进程号为:" + std::to_string(c.index) +
                           ",前置的多进程最大进程号为:" + std::to_string(c.count)),
                std::string::npos)
          << error;
    }
  }
}

TEST(TextHelpers, TrimAndBlank) {
  std::string s = " \t\r\n\v\f a b \n";
  trim(s);
  EXPECT_EQ(s, "a b");
  std::string empty = " \t ";
  trim(empty);
  EXPECT_EQ(empty, "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_FALSE(is_blank(" x "));
  double t = sGetMsTime();
  // The time is in whole milliseconds since the epoch, so it has no fraction and is well above
  // 1.6e12.
  EXPECT_EQ(t, static_cast<double>(static_cast<long long>(t)));  // whole milliseconds
  EXPECT_GT(t, 1.6e12);
}

}  // namespace
