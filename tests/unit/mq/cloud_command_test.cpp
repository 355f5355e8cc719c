// The cloud-control command, the busy state of terminals and the result
// replies: parsing, validation before a terminal is marked busy, the device
// requests each command queues, the busy timer, and which replies reach the
// reply topic.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "device/client_manager.h"
#include "device/frame.h"
#include "mq/cloud_reply_text.h"
#include "mq/command_session.h"
#include "mq/commands/cloud_control.h"
#include "mq/commands/command_steps.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "unit/links/fake_link_port.h"

using nlohmann::json;

namespace {

// Each terminal gets one point with sequence "1", so point-level requests have a target.
terminal_dev terminal(const std::string& id, const std::string& addr) {
  terminal_dev t;
  t.terminal_id = id;
  t.addr_str = addr;
  ledger_monitor m;
  m.logical_device_seq = "1";
  t.line.push_back(m);
  return t;
}

class CloudCommand : public testing::Test {
 protected:
  void SetUp() override {
    {
      // The ledger is read and written under ledgermtx everywhere in these tests.
      std::lock_guard lk(ledgermtx);
      terminal_devlist = {terminal("T1", "00-1A-2B-3C-4D-5E"), terminal("T2", "aabbccddeeff")};
    }
    clear_queue();
    // Requests to devices go to the fake port, so tests can inspect them without a real link.
    ClientManager::instance().set_port(&port_);
    ClientManager::instance().add_detached_device(make_device("T1", "00-1A-2B-3C-4D-5E", {1}));
  }
  void TearDown() override {
    ClientManager::instance().remove_device("T1");
    ClientManager::instance().set_port(nullptr);
    std::lock_guard lk(ledgermtx);
    terminal_devlist.clear();
    clear_queue();
  }
  // T1 idle and not busy, with nothing asked of it: each case starts there.
  static void free_terminal() {
    {
      std::lock_guard lk(ledgermtx);
      clear_busy_state(terminal_devlist[0]);
    }
    ClientManager::instance().change_device_state("T1", IDLE, {});
    ClientManager::instance().clear_action_queue("T1");
  }
  static void clear_queue() {
    std::lock_guard lk(queue_data_list_mutex);
    queue_data_list.clear();
  }
  // Every queued item must be on the reply topic; each one is parsed as JSON for the checks.
  static std::vector<json> replies() {
    std::vector<json> out;
    std::lock_guard lk(queue_data_list_mutex);
    for (const auto& q : queue_data_list) {
      EXPECT_EQ(q.strTopic, "reply_topic");
      out.push_back(json::parse(q.strText));
    }
    return out;
  }
  static terminal_dev t1() {
    std::lock_guard lk(ledgermtx);
    return terminal_devlist[0];
  }
  // busytime is zeroed so the busy timer counts from the first tick of the test.
  static void set_busy(int type, int count, const std::string& guid = "g1") {
    std::lock_guard lk(ledgermtx);
    auto& d = terminal_devlist[0];
    d.guid = guid;
    d.busytype = type;
    d.busycount = count;
    d.busytime = 0;
  }
  // Request codes the device was asked for, in order (the first is sent,
  // the rest wait in the queue).
  std::vector<DeviceState> requests() {
    std::vector<DeviceState> out;
    ClientManager::instance().with_device("T1", [&](ClientContext& c) {
      std::lock_guard lk(c.action_mutex);
      // IDLE means nothing was sent. Otherwise the request in progress comes first, then the
      // queued ones.
      if (c.state != IDLE) out.push_back(c.state);
      for (const auto& a : c.actions) out.push_back(a.state);
    });
    return out;
  }

  ScopedOverride<std::string> topic_{Topic_Reply_Topic, "reply_topic"};
  ScopedOverride<std::string> ip_{FRONT_IP, ""};
  ScopedOverride<int> index_{g_front_seg_index, 0};
  // INITFLAG starts at 0, so the callback refuses work until a test sets it to 1.
  ScopedOverride<std::atomic<int>> init_{INITFLAG, 0};
  FakeLinkPort port_;
};

TEST_F(CloudCommand, EnvelopeKeysAreReadByType) {
  std::string dev, guid, ip;
  json detail;
  int node = -1;
  ASSERT_TRUE(parseJsonMessageCLOUD(R"({"guid":"g","FrontIP":"1.2.3.4","Node":2,"Dev_id":123,"Detail":{"Type":1}})",
                                    dev, guid, detail, ip, node));
  // A numeric Dev_id is turned into text, and 1.5 becomes "1.500000". A missing guid reads as ""
  // and a missing Node as 0.
  EXPECT_EQ(dev, "123");
  EXPECT_EQ(guid, "g");
  EXPECT_EQ(ip, "1.2.3.4");
  EXPECT_EQ(node, 2);
  EXPECT_EQ(detail, json({{"Type", 1}}));
  ASSERT_TRUE(parseJsonMessageCLOUD(R"({"Dev_id":1.5,"Detail":{}})", dev, guid, detail, ip, node));
  EXPECT_EQ(dev, "1.500000");
  EXPECT_EQ(guid, "");
  EXPECT_EQ(node, 0);
  EXPECT_EQ(detail, json::object());
  // Not JSON, JSON the parser refuses (a number beyond the double range),
  // and bodies whose address or Detail cannot be used: refused, the reason
  // naming the member, the guid kept when it reads.
  const std::string deep = R"({"guid":"g-deep","Node":0,"Detail":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  const struct {
    std::string body;
    const char* why;
    const char* guid;
  } refused[] = {
      {"{nope", "syntax error", ""},
      {R"({"guid":"g","Node":2E2222222})", "number overflow", "g"},
      {deep, "nested deeper than 64 levels", "g-deep"},
      {R"({"guid":"g","Node":0,"Node":1,"Detail":{}})", "duplicate key \"Node\"", "g"},
      {R"({"guid":"g","Node":"1","Detail":{}})", "\"Node\" \"1\" is not a number", "g"},
      {R"({"guid":"g","Node":65537,"Detail":{}})", "\"Node\" 65537 is outside 0..65535", "g"},
      {R"({"guid":"g","Node":-1,"Detail":{}})", "\"Node\" -1 is outside 0..65535", "g"},
      {R"({"guid":"g","FrontIP":5,"Detail":{}})", "\"FrontIP\" 5 is not a text", "g"},
      {R"({"guid":7,"Detail":{}})", "\"guid\" 7 is not a text", ""},
      {R"({"guid":"g","Dev_id":[1],"Detail":{}})", "\"Dev_id\" array of 1 is neither a text nor a number", "g"},
      {R"({"guid":"g","Detail":[]})", "\"Detail\" array of 0 is no object", "g"},
      {R"({"guid":"g"})", "\"Detail\" is missing", "g"},
      {"[1]", "the command is no object", ""},
  };
  // A refusal keeps the guid when it was read before the failure. The guid is empty when the guid
  // itself is not text or the body is no object.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.substr(0, 80));
    FakeConsoleSink console;
    CommandRefusal refusal;
    EXPECT_FALSE(parseJsonMessageCLOUD(c.body, dev, guid, detail, ip, node, &refusal));
    EXPECT_NE(refusal.why.find(c.why), std::string::npos) << refusal.why;
    EXPECT_EQ(refusal.guid, c.guid);
  }
}

TEST_F(CloudCommand, CommandsAreValidatedBeforeTheTerminalIsMarkedBusy) {
  struct Case {
    const char* detail;
    bool result;
    int busytype;   // 0: the terminal stays idle
    int busycount;
    std::vector<DeviceState> requests;
  };
  // Type may be a number, decimal text or "0x" text (0x2131 is 8497), but not a fraction or a
  // value past 32 bits. busycount equals the requests queued: a fixed-value read (DataType 12)
  // queues two, an internal read (13) three and any write one. Cldid and internal values must be
  // whole numbers in 0..65535.
  const Case cases[] = {
      {R"({"Type":"0x2131","Msg":{"Name":"/etc"}})", true, 5, 1, {READING_FILEMENU}},
      {R"({"Type":"8497","Msg":{"Name":"/etc"}})", true, 5, 1, {READING_FILEMENU}},
      {R"({"Type":8498,"Msg":{"Name":"/a.cfg"}})", true, 6, 1, {READING_FILEDATA}},
      {R"({"Type":"abc"})", false, 0, 0, {}},
      {R"({"Type":"8497x","Msg":{"Name":"/etc"}})", false, 0, 0, {}},
      {R"({"Type":4294967296,"Msg":{"Name":"/etc"}})", false, 0, 0, {}},
      {R"({"Type":8497,"Msg":[]})", false, 0, 0, {}},
      {R"({"Type":8497.0,"Msg":{"Name":"/etc"}})", false, 0, 0, {}},
      {R"({"Type":8497,"Msg":{"Name":5}})", false, 0, 0, {}},
      {R"({"Type":8498})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":12,"Operate":1}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":12,"Operate":1,"DataArray":[]}})", true, 7, 2,
       {READING_FIXEDVALUE, READING_FIXEDDES}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":12,"Operate":2,"DataArray":[1,2.5]}})", true, 9, 1,
       {SETTING_FIXEDVALUE}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":12,"Operate":2,"DataArray":["1"]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":12,"Operate":3,"DataArray":[]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":13,"Operate":1,"DataArray":[]}})", true, 10, 3,
       {READING_INTERFIXEDVALUE, READING_INTERFIXEDDES, READING_CONTROLWORD}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":13,"Operate":2,"DataArray":[0,65535]}})", true, 13, 1,
       {SETTING_INTERFIXEDVALUE}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":13,"Operate":2,"DataArray":[65536]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":13,"Operate":2,"DataArray":[-1]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":14,"Operate":1,"DataArray":[]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":65536,"DataType":12,"Operate":1,"DataArray":[]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":-1,"DataType":12,"Operate":1,"DataArray":[]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1.5,"DataType":12,"Operate":1,"DataArray":[]}})", false, 0, 0, {}},
      {R"({"Type":8454,"Msg":{"Cldid":1,"DataType":13,"Operate":2,"DataArray":[1.5]}})", false, 0, 0, {}},
      {R"({"Type":4660})", false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    free_terminal();
    clear_queue();
    EXPECT_EQ(parsemsg("T1", "guid-1", json::parse(c.detail)), c.result);
    // A refusal is answered at once, saying why.
    const auto r = replies();
    // Success sends no reply at this point, while a refusal sends exactly one.
    ASSERT_EQ(r.size(), c.result ? 0u : 1u);
    if (!c.result) {
      EXPECT_EQ(r[0]["Detail"]["Code"], 400);
      EXPECT_EQ(r[0]["guid"], "guid-1");
      EXPECT_FALSE(r[0]["Detail"]["Msg"]["Error"].get<std::string>().empty());
    }
    const terminal_dev d = t1();
    EXPECT_EQ(d.busytype, c.busytype);
    EXPECT_EQ(d.busycount, c.busycount);
    // A guid is recorded only when the terminal is marked busy.
    EXPECT_EQ(d.guid, c.busytype ? "guid-1" : "");
    EXPECT_EQ(requests(), c.requests);
  }
}

TEST_F(CloudCommand, WritesTheDeviceCannotBeSentAreAnsweredAtOnceAndFreeTheTerminal) {
  // Builds a fixed-value command whose Operate defaults to 2, a write.
  const auto write = [](int data_type, const json& values, int operate = 2) {
    return json{{"Type", 8454},
                {"Msg", {{"Cldid", 1}, {"DataType", data_type}, {"Operate", operate}, {"DataArray", values}}}};
  };
  // n copies of the value 1, used to fill a frame or overflow it by one.
  const auto many = [](std::size_t n) { return json(std::vector<int>(n, 1)); };
  struct Case {
    const char* name;
    json detail;
    bool refused;             // a 400 reply, the terminal idle, nothing asked of the device
    int busytype;             // otherwise: the busy state left
  };
  const Case cases[] = {
      {"fixed values: one frame full", write(12, many(kMaxSetFixValues)), false, SETTING_FIXEDVALUE},
      {"fixed values: one more than a frame holds", write(12, many(kMaxSetFixValues + 1)), true, 0},
      {"internal values: one frame full", write(13, many(kMaxSetInterFixValues)), false, SETTING_INTERFIXEDVALUE},
      {"internal values: one more than a frame holds", write(13, many(kMaxSetInterFixValues + 1)), true, 0},
      {"a value beyond the float range", write(12, json::array({1.5, 1e39})), true, 0},
      {"a negative value beyond the float range", write(12, json::array({-1e300})), true, 0},
      {"the largest float as printed rounds to it", write(12, json::array({3.4028235e38, -3.4028235e38})), false,
       SETTING_FIXEDVALUE},
      {"a read carries its values nowhere", write(12, json::array({1e39}), 1), false, READING_FIXEDVALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    free_terminal();
    clear_queue();
    FakeConsoleSink console;
    const bool ok = parsemsg("T1", "guid-1", c.detail);
    const std::string err = console.err();
    EXPECT_EQ(ok, !c.refused);
    const terminal_dev d = t1();
    EXPECT_EQ(d.busytype, c.busytype);
    EXPECT_EQ(d.guid, c.busytype ? "guid-1" : "");
    if (!c.refused) {
      EXPECT_TRUE(replies().empty());
      // A fixed-value read queues two requests and a write queues one.
      EXPECT_EQ(requests().size(), c.busytype == READING_FIXEDVALUE ? 2u : 1u);
      continue;
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_NE(err.find("[parsemsg] value write refused: "), std::string::npos) << err;
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["Detail"]["Code"], 400);
    EXPECT_EQ(r[0]["Detail"]["Type"], 8454);
    EXPECT_EQ(r[0]["guid"], "guid-1");
    // Dev_mac is the ledger address with its dashes removed.
    EXPECT_EQ(r[0]["Dev_mac"], "001A2B3C4D5E");
  }
}

TEST_F(CloudCommand, DirectoryOrFileCommandWithoutANameIsAnsweredAtOnce) {
  struct Case {
    const char* detail;
    int type;
  };
  // Msg missing, Name not text, Name missing, and Name null all get the same refusal. The reply
  // carries the cloud type of the command.
  const Case cases[] = {
      {R"({"Type":8497})", CLOUD_FILEMENU},
      {R"({"Type":8497,"Msg":{"Name":5}})", CLOUD_FILEMENU},
      {R"({"Type":8498,"Msg":{}})", CLOUD_FILEDATA},
      {R"({"Type":"0x2132","Msg":{"Name":null}})", CLOUD_FILEDATA},
  };
  FakeConsoleSink console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    free_terminal();
    clear_queue();
    EXPECT_FALSE(parsemsg("T1", "guid-n", json::parse(c.detail)));
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["Detail"]["Code"], 400);
    EXPECT_EQ(r[0]["Detail"]["Type"], c.type);
    EXPECT_EQ(r[0]["guid"], "guid-n");
    EXPECT_EQ(r[0]["Dev_mac"], "001A2B3C4D5E");
    EXPECT_EQ(t1().busycount, 0);   // free for the next command
    EXPECT_TRUE(requests().empty());
  }
}

TEST_F(CloudCommand, BusyOrUnknownTerminalsRefuseWithoutStartingAnything) {
  const json read = json::parse(R"({"Type":8454,"Msg":{"Cldid":1,"DataType":12,"Operate":1,"DataArray":[]}})");
  ASSERT_TRUE(parsemsg("T1", "first", read));
  // Makes T1 look like the first read with one reply already in, and clears its queued device
  // work.
  set_busy(7, 1, "first");  // one reply already in
  ClientManager::instance().clear_action_queue("T1");
  ClientManager::instance().change_device_state("T1", IDLE, {});
  FakeConsoleSink console;
  // A busy terminal still returns true, but it starts nothing and keeps the first command's guid.
  EXPECT_TRUE(parsemsg("T1", "second", read));
  EXPECT_NE(console.out().find("Dev is busy，busytype is7"), std::string::npos);
  EXPECT_EQ(t1().guid, "first");
  EXPECT_TRUE(requests().empty());

  // -1 for an id not in the ledger.
  EXPECT_EQ(recordguid("nope", "g", 5, 1), -1);
  EXPECT_EQ(find_guid_index_from_dev_id("T1"), "first");
  EXPECT_EQ(find_guid_index_from_dev_id("nope"), "");
}

TEST_F(CloudCommand, CallbackChecksReadinessBodyAndAddressee) {
  auto message = [](const std::string& body) {
    rocketmq::MQMessageExt m;
    m.setTopic("F_cloud");
    m.setBody(body);
    return m;
  };
  const std::string ok = R"({"guid":"g","Dev_id":"T1","Detail":{"Type":8497,"Msg":{"Name":"/"}}})";
  // Before initialisation, and for an empty body, the message is left to be delivered again.
  // Unreadable JSON is consumed.
  EXPECT_EQ(cloudMessageCallback(message(ok)), rocketmq::RECONSUME_LATER);  // not initialised
  INITFLAG = 1;
  EXPECT_EQ(cloudMessageCallback(message("")), rocketmq::RECONSUME_LATER);
  EXPECT_EQ(cloudMessageCallback(message("{bad")), rocketmq::CONSUME_SUCCESS);   // refused, not redelivered
  EXPECT_EQ(cloudMessageCallback(message(R"({"Node":1,"Dev_id":"T1","Detail":{"Type":8497,"Msg":{"Name":"/"}}})")),
            rocketmq::CONSUME_SUCCESS);
  // Node 1 is another process while g_front_seg_index is 0, so the command is consumed without
  // touching T1.
  EXPECT_EQ(t1().busycount, 0);  // meant for process 1
  FakeConsoleSink console;
  EXPECT_EQ(cloudMessageCallback(message(R"({"Dev_id":"T1","Detail":{"Type":1}})")), rocketmq::CONSUME_SUCCESS);
  EXPECT_NE(console.err().find("clouddata is error."), std::string::npos);
  EXPECT_EQ(cloudMessageCallback(message(ok)), rocketmq::CONSUME_SUCCESS);
  EXPECT_EQ(t1().busytype, READING_FILEMENU);
  EXPECT_EQ(t1().guid, "g");
}

// Bodies the front cannot use are consumed, never delivered again, and named
// in a line by every front; only the process they name hears why. Bytes
// that are not UTF-8 are read as device text, as in every other command.
TEST_F(CloudCommand, CallbackRefusesWhatItCannotReadAndRepairsTextThatIsNotUtf8) {
  INITFLAG = 1;
  auto run = [](const std::string& body) {
    rocketmq::MQMessageExt m;
    m.setBody(body);
    return cloudMessageCallback(m);
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* name;
    std::string body;
    bool answered;
  } cases[] = {
      {"nested deep, for this process", R"({"guid":"g1","Node":0,"Dev_id":"T1","Detail":)" + deep + "}", true},
      {"nested deep, for process 3", R"({"guid":"g2","Node":3,"Dev_id":"T1","Detail":)" + deep + "}", false},
      {"nested deep, for another front", R"({"guid":"g3","FrontIP":"10.0.0.9","Dev_id":"T1","Detail":)" + deep + "}",
       false},
      {"a key twice", R"({"guid":"g4","Dev_id":"T1","Dev_id":"T2","Detail":{"Type":8497,"Msg":{"Name":"/"}}})", true},
      {"Node beyond a process index", R"({"guid":"g5","Node":65537,"Dev_id":"T1","Detail":{}})", true},
      {"Detail an array", R"({"guid":"g6","Dev_id":"T1","Detail":[]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_queue();
    FakeConsoleSink console;
    EXPECT_EQ(run(c.body), rocketmq::CONSUME_SUCCESS);
    EXPECT_NE(console.err().find("[cloud] command refused: "), std::string::npos) << console.err();
    const auto r = replies();
    ASSERT_EQ(r.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(r[0]["Detail"]["Code"], 400);
    }
    EXPECT_EQ(t1().busycount, 0);
  }
  clear_queue();
  free_terminal();
  FakeConsoleSink console;
  // The Name holds two bytes that are not UTF-8. They come out in the logged name as one
  // three-byte UTF-8 character, and the command still runs.
  EXPECT_EQ(run("{\"guid\":\"g-gbk\",\"Dev_id\":\"T1\",\"Detail\":{\"Type\":8497,\"Msg\":{\"Name\":\"/\xb2\xe2\"}}}"),
            rocketmq::CONSUME_SUCCESS);
  EXPECT_NE(console.out().find("[dir parsemsg] Name: /\xe6\xb5\x8b"), std::string::npos) << console.out();
  EXPECT_EQ(t1().busytype, READING_FILEMENU);
}

// A wall clock that stands still at a given second.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::time_t at) : at_(at) {}
  // Every wall-clock reading returns the same second, so the reply's Time is known in advance.
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::from_time_t(at_); }

 private:
  std::time_t at_;
};

TEST_F(CloudCommand, BusyTimerAnswersAFileDownloadOnThe31stTickAndEndsOthersOnThe11th) {
  FixedClock clock(1754566628);
  ScopedClock use(clock);
  set_busy(READING_FILEDATA, 1);
  // A file download waits 30 ticks without replying; the 31st sends a 400 reply with the clock's
  // time and frees the terminal.
  for (int i = 0; i < 30; ++i) check_device_busy_timeout();
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(t1().busytime, 30);
  check_device_busy_timeout();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["Detail"]["Code"], 400);
  EXPECT_EQ(r[0]["Detail"]["Type"], CLOUD_FILEDATA);
  EXPECT_EQ(r[0]["Detail"]["Msg"]["Time"], 1754566628);
  EXPECT_EQ(r[0]["guid"], "g1");
  EXPECT_EQ(r[0]["Dev_mac"], normalize_mac("00-1A-2B-3C-4D-5E"));
  EXPECT_EQ(t1().busycount, 0);
  EXPECT_EQ(t1().guid, "");

  clear_queue();
  for (int type : {SETTING_FIXEDVALUE, READING_FIXEDVALUE}) {
    set_busy(type, 1);
    // Other commands survive 10 ticks. The 11th clears busycount, busytype and busytime.
    for (int i = 0; i < 10; ++i) check_device_busy_timeout();
    EXPECT_EQ(t1().busycount, 1);
    check_device_busy_timeout();
    const terminal_dev d = t1();
    EXPECT_EQ(d.busycount, 0);
    EXPECT_EQ(d.busytype, 0);
    EXPECT_EQ(d.busytime, 0);
  }
  // With no guid recorded, the terminal is still freed on schedule, but no reply is sent.
  set_busy(READING_FILEDATA, 1, "");  // no guid: nothing to answer
  for (int i = 0; i < 31; ++i) check_device_busy_timeout();
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(t1().busycount, 0);
}

TEST_F(CloudCommand, ResultRepliesReachOnlyTheCommandTheyBelongTo) {
  // Replies carry FRONT_IP and the process index as FrontIP and Node.
  FRONT_IP = "10.0.0.9";
  g_front_seg_index = 3;
  set_busy(READING_FIXEDVALUE, 1);
  // Only READING_FIXEDDES belongs to the busy fixed-value read, so it is the one state answered
  // here.
  reply_for_state(500, "T1", READING_FIXEDDES);      // the read's second request
  reply_for_state(500, "T1", READING_REALSTAT);      // no platform command asks for these
  reply_for_state(500, "T1", READING_WAVEFILE);
  reply_for_state(500, "T1", READING_FILEMENU);      // another command's state
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["Detail"]["Code"], 500);
  EXPECT_EQ(r[0]["Detail"]["Type"], CLOUD_FIXEDVALUE);
  EXPECT_EQ(r[0]["FrontIP"], "10.0.0.9");
  EXPECT_EQ(r[0]["Node"], 3);
  EXPECT_EQ(t1().busycount, 1);  // a result reply alone does not end the read

  clear_queue();
  set_busy(READING_FILEDATA, 1);
  finish_for_state(200, "T1", READING_FILEDATA);
  // The first finish ended the command, so the second finds nothing to answer.
  finish_for_state(400, "T1", READING_FILEDATA);  // already answered
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["Detail"]["Code"], 200);
  EXPECT_EQ(t1().busycount, 0);

  // A result made for one command answers that command only: not one
  // answered by its time-out, not the terminal's next one.
  clear_queue();
  set_busy(READING_FILEDATA, 1, "g2");
  EXPECT_EQ(command_guid_for_state("T1", READING_FILEDATA), "g2");
  EXPECT_EQ(command_guid_for_state("T1", READING_FILEMENU), "");
  // A guid that differs from the recorded one, or an empty one, answers nothing and leaves the
  // command running.
  EXPECT_FALSE(finish_command(200, "T1", READING_FILEDATA, "g1"));
  EXPECT_FALSE(finish_command(200, "T1", READING_FILEDATA, ""));
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(t1().busycount, 1);
  EXPECT_EQ(t1().guid, "g2");
  EXPECT_TRUE(finish_command(400, "T1", READING_FILEDATA, "g2"));
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["guid"], "g2");
  EXPECT_EQ(r[0]["Detail"]["Code"], 400);
  EXPECT_EQ(t1().busycount, 0);
  EXPECT_FALSE(finish_command(200, "T1", READING_FILEDATA, "g2"));  // answered already

  // The plain form answers whatever guid is recorded, keys in byte order.
  clear_queue();
  set_busy(SETTING_INTERFIXEDVALUE, 1, "gx");
  // The recorded guid is used even though the busy state differs from the cloud type given. T2 has
  // no guid, so nothing is queued for it.
  send_reply_to_cloud(200, "T1", CLOUD_FIXEDVALUE);
  send_reply_to_cloud(200, "T2", CLOUD_FIXEDVALUE);  // no guid recorded
  std::lock_guard lk(queue_data_list_mutex);
  ASSERT_EQ(queue_data_list.size(), 1u);
  const std::string text = queue_data_list.front().strText;
  const json j = json::parse(text);
  // Keys come out in byte order. Time is read back from the text because it comes from the real
  // wall clock.
  EXPECT_EQ(text, R"({"Detail":{"Code":200,"Msg":{"Time":)" + std::to_string(j["Detail"]["Msg"]["Time"].get<long long>()) +
                      R"(},"Type":8454},"Dev_mac":")" + normalize_mac("00-1A-2B-3C-4D-5E") +
                      R"(","FrontIP":"10.0.0.9","Node":3,"guid":"gx"})");
}

TEST(CloudTypes, StatesMapToCloudTypes) {
  // States 0, -1 and 14 map to no type. 1, 3, 7 and 13 map to 0x2106 (8454), 4 and 6 to 0x2132
  // (8498), and 5 to 8497.
  const std::pair<int, int> cases[] = {{0, 0}, {-1, 0}, {14, 0}, {1, 0x2106}, {3, 0x2106}, {7, 0x2106},
                                       {13, 0x2106}, {4, 0x2132}, {6, 0x2132}, {5, 8497}};
  for (auto [state, type] : cases) EXPECT_EQ(get_type_by_state(state), type) << state;
}

}  // namespace
