/*
 * Tests the load-test senders and their controls. rewrite_sample fills Did, Msg.Cldid and the
 * first DataArray time into a JSON sample. The rt and getdir commands loop a file back to the
 * front's own command topics. rocketmq_test_300 sends counted runs per monitor number or per
 * ledger point, under a budget and a lead limit. LoadTestControl stops such runs. The fixture
 * moves into a temporary directory where the tests write the sample files, overrides the globals
 * the senders read, and empties the send backlog before and after each test. Tests see what was
 * queued through queued(), which holds the queue mutex that the senders and consumer threads also
 * take.
 */
#include "shell/load_tests.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/ledger_records.h"
#include "core/send_queue.h"
#include "shell/load_test_control.h"
#include "shell/shell_host.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace {

// A host whose producer exists or not, as the test says.
class FakeHost final : public ShellHost {
 public:
  // Returns the flag as set; tests turn it off to check that a run queues nothing while the
  // producer is not ready.
  bool producer_ready() const override { return ready; }
  bool ready = true;
};

// Runs the test with a temporary working directory holding the sample files.
class LoadTests : public ::testing::Test {
 protected:
  // The current directory is saved before moving into the temporary root so TearDown can return to
  // it, since the sample files are written there by relative name.
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_.path());
    clear_queue();
  }
  // The ledger is cleared under ledgermtx because the ledger-mode tests fill terminal_devlist, and
  // a leftover list would feed the next test's runs.
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    clear_queue();
    std::lock_guard<std::mutex> lk(ledgermtx);
    terminal_devlist.clear();
  }
  static void clear_queue() {
    std::lock_guard<std::mutex> lk(queue_data_list_mutex);
    send_backlog.clear();
  }
  static void clear_backlog() {
    std::lock_guard<std::mutex> lk(queue_data_list_mutex);
    send_backlog.clear();
  }
  // What waits to be sent: data first (loop-back commands), then test traffic.
  static std::vector<queue_data_t> queued() {
    std::lock_guard<std::mutex> lk(queue_data_list_mutex);
    std::vector<queue_data_t> out(queue_data_list.begin(), queue_data_list.end());
    const auto& tests = send_backlog.queued(SendLane::test);
    out.insert(out.end(), tests.begin(), tests.end());
    return out;
  }
  // Passing nullptr instead of this checks the no-front case.
  const ShellHost* fake_front() { return &host_; }

  FakeHost host_;
  FakeConsoleSink console_;
  TempRoot root_;
  std::filesystem::path saved_cwd_;
  // The fixture owns these overrides, so every test may assign the globals freely. Where a value
  // is given, it is what the tests expect back, such as TEST_TOPIC as each message's topic and
  // INITFLAG at 1 so runs go ahead.
  ScopedOverride<int> index_{g_front_seg_index};
  ScopedOverride<std::atomic<int>> init_{INITFLAG, 1};
  ScopedOverride<std::vector<std::string>> testarray_{TESTARRAY};
  ScopedOverride<std::string> topic_{G_ROCKETMQ_TOPIC_TEST, "TEST_TOPIC"};
};

// Msg holds Cldid and a DataArray whose first element has DataTimeSec. Did is present to be
// replaced, and z must survive untouched.
const char* kSample = R"({"Msg":{"Cldid":"x","DataArray":[{"DataTimeSec":1,"v":2},3]},"Did":"old","z":1})";

// From the first case: Did becomes the given number, Cldid the given id, and the first DataArray
// element's DataTimeSec the given time, while z, v and later elements stay. A Msg that is not an
// object gets only Did. A DataArray that is not an array still gets Cldid. Text that is not a JSON
// object comes back unchanged.
TEST(RewriteSample, RewritesOnlyTheKeysThatApply) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kSample, R"({"Did":4,"Msg":{"Cldid":"M1","DataArray":[{"DataTimeSec":600,"v":2},3]},"z":1})"},
      {R"({"Msg":[1],"b":0})", R"({"Did":4,"Msg":[1],"b":0})"},
      {R"({"Msg":{"DataArray":{}}})", R"({"Did":4,"Msg":{"Cldid":"M1","DataArray":{}}})"},
      {"not json", "not json"},
      {"[1,2]", "[1,2]"},
  };
  // The arguments 4, "M1" and 600 map onto Did, Cldid and DataTimeSec in the expected texts.
  for (const auto& c : cases) EXPECT_EQ(rewrite_sample(c.text, 4, "M1", 600), c.expected) << c.text;
}

TEST(RewriteSample, CurrentMinuteHasNoSeconds) {
  const int64_t t = current_minute();
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&tt, &local);
  EXPECT_EQ(local.tm_sec, 0);
  // Together with the zero seconds, this places the value within the last minute of now.
  EXPECT_LE(std::time(nullptr) - t, 60);
}

// rt queues rt.txt's text under the topic FRONT_INST + "_" + the RT topic, "F1_RT", with monitor
// number 123 and point id "123123". getdir queues under the cloud topic.
TEST_F(LoadTests, LoopBackQueuesTheSampleForTheOwnCommandTopic) {
  ScopedOverride<std::string> inst(FRONT_INST, "F1");
  ScopedOverride<std::string> rt(G_MQCONSUMER_TOPIC_RT, "RT");
  ScopedOverride<std::string> cloud(G_MQCONSUMER_TOPIC_CLOUD, "CLOUD");
  root_.write("rt.txt", "{\"messageBody\":\"x\"}");
  rocketmq_test_rt(fake_front());
  rocketmq_test_getdir(fake_front());  // no getdir.txt: an empty body
  const auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].strTopic, "F1_RT");
  EXPECT_EQ(q[0].strText, "{\"messageBody\":\"x\"}");
  EXPECT_EQ(q[0].monitor_no, 123);
  EXPECT_EQ(q[0].mp_id, "123123");
  EXPECT_EQ(q[1].strTopic, "CLOUD");
  EXPECT_EQ(q[1].strText, "");
}

// Each guard is checked on its own: no front, then a producer that is not ready, then INITFLAG at
// 0 with the producer ready again.
TEST_F(LoadTests, NothingQueuedWithoutFrontOrProducer) {
  root_.write("rt.txt", "x");
  root_.write("long_string.txt", kSample);
  rocketmq_test_rt(nullptr);
  host_.ready = false;
  rocketmq_test_rt(fake_front());
  rocketmq_test_300(5, 1, 1, fake_front());
  EXPECT_TRUE(queued().empty());
  host_.ready = true;
  INITFLAG = 0;
  rocketmq_test_300(5, 1, 1, fake_front());
  EXPECT_TRUE(queued().empty());
}

TEST_F(LoadTests, NumberModeSendsOnlyInProcessOne) {
  root_.write("long_string.txt", kSample);
  root_.write("qvvr_string.txt", "plain text");
  // With segment index 2 the run still goes through both sample files and prints its lines, but
  // queues nothing.
  g_front_seg_index = 2;
  console_.clear();
  rocketmq_test_300(5, 1, 1, fake_front());
  std::string out = console_.out();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(out, "use monitor + number send msg\nFinished sending 5 messages.\n"
                 "use monitor + number send msg\nFinished sending 5 messages.\n");

  g_front_seg_index = 1;
  rocketmq_test_300(5, 2, 1, fake_front());
  const auto q = queued();
  ASSERT_EQ(q.size(), 10u);
  // Five monitors for each of the two files make ten messages. Entry j carries point id and Cldid
  // "testmonitor" + j, monitor number j and Did 0.
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(q[j].mp_id, "testmonitor" + std::to_string(j));
    EXPECT_EQ(q[j].monitor_no, j);
    EXPECT_EQ(q[j].strTopic, "TEST_TOPIC");
    const auto doc = nlohmann::json::parse(q[j].strText);
    EXPECT_EQ(doc["Did"], 0);
    EXPECT_EQ(doc["Msg"]["Cldid"], "testmonitor" + std::to_string(j));
    // Only the seconds part is compared, so a minute turning over during the run does not fail the
    // test, yet DataTimeSec must still fall on a whole minute.
    EXPECT_EQ(doc["Msg"]["DataArray"][0]["DataTimeSec"].get<int64_t>() % 60, current_minute() % 60);
    // A sample that is not JSON is sent as it is, so the second file's five messages repeat its
    // text.
    EXPECT_EQ(q[5 + j].strText, "plain text");
  }
}

// Terminal A sends points A0 to A2. B is skipped because it is listed in TESTARRAY. C's first
// point has an empty id, which ends C before C1, so the run sends three messages in all.
TEST_F(LoadTests, LedgerModeSkipsListedTerminalsAndStopsAtAnEmptyPoint) {
  root_.write("PLT_string.txt", kSample);
  {
    std::lock_guard<std::mutex> lk(ledgermtx);
    terminal_devlist.resize(3);
    terminal_devlist[0].terminal_id = "A";
    terminal_devlist[0].line.resize(3);
    for (int i = 0; i < 3; ++i) terminal_devlist[0].line[i].monitor_id = "A" + std::to_string(i);
    terminal_devlist[1].terminal_id = "B";
    terminal_devlist[1].line.resize(2);
    terminal_devlist[1].line[0].monitor_id = "B0";
    terminal_devlist[2].terminal_id = "C";
    terminal_devlist[2].line.resize(2);
    terminal_devlist[2].line[1].monitor_id = "C1";  // first point has no id: nothing sent
  }
  TESTARRAY = {"B"};
  console_.clear();
  rocketmq_test_300(1, 0, 0, fake_front());
  const std::string out = console_.out();
  const auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The monitor number is the point's index within its terminal, and the last one sent (index 2)
    // is the monitor the console reports.
    EXPECT_EQ(q[i].monitor_no, i);
    EXPECT_EQ(q[i].mp_id, "A" + std::to_string(i));
    EXPECT_EQ(nlohmann::json::parse(q[i].strText)["Did"], 0);
  }
  EXPECT_NE(out.find("B use true message\n"), std::string::npos);
  EXPECT_NE(out.find("Sent message 1 with Monitor 2 and TIME " + std::to_string(current_minute())), std::string::npos);
  EXPECT_TRUE(out.ends_with("Finished sending 1 messages.\n"));

  clear_queue();
  rocketmq_test_300(0, 0, 0, fake_front());  // a count of 0 sends nothing
  EXPECT_TRUE(queued().empty());
}

// Sleeps a millisecond whatever is asked, so a run that waits for the queue
// goes on as soon as the test's consumer has drained it.
class QuickSleeps : public Clock {
 public:
  // The wait still honours cancellation: it reports true when the stop flag is set, as a real
  // sleep would.
  bool sleep_for(std::chrono::milliseconds, const std::atomic<bool>* cancel) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cancel != nullptr && cancel->load();
  }
};

TEST_F(LoadTests, AtMostTheBudgetOfMessagesARunAndNeverFarAheadOfTheProducer) {
  root_.write("long_string.txt", kSample);
  root_.write("PLT_string.txt", kSample);
  g_front_seg_index = 1;
  QuickSleeps quick;
  ScopedClock clock(quick);
  // A consumer in place of the producer, noting the longest queue it saw.
  std::atomic<bool> done{false};
  size_t taken = 0, longest = 0;
  // This thread takes messages from the test lane under the same mutex the run enqueues under. It
  // sleeps 2 ms between passes so the queue can build up, letting longest measure how far the run
  // gets ahead.
  std::thread producer([&] {
    while (!done) {
      {
        std::lock_guard<std::mutex> lk(queue_data_list_mutex);
        longest = std::max(longest, send_backlog.queued_count(SendLane::test));
        queue_data_t item;
        while (send_backlog.take_queued(item, SendLane::test)) ++taken;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  rocketmq_test_300(3000000, 1, 1, fake_front());
  done = true;
  producer.join();
  // Each message the run queued was either taken by the consumer or is still waiting, so the sum
  // is the run's total. It equals the budget even though 3000000 were asked for.
  EXPECT_EQ(taken + queued().size(), kMaxLoadTestMessages);
  // The queue seen by the consumer may reach one message beyond the lead limit, but no further.
  EXPECT_LE(longest, kMaxLoadTestLead + 1);
  const std::string out = console_.out();
  // The first file takes the whole budget; the second sends nothing.
  EXPECT_TRUE(out.ends_with("Finished sending 3000000 messages.\nuse monitor + number send msg\n"
                            "[rocketmq_test_300] at most 100000 messages a run: the rest of this run is not sent\n"))
      << out.substr(out.size() - 300);
  // This drops whatever the consumer left behind before TearDown runs.
  clear_backlog();
}

// A run that finds the test lane too full (more than half its bytes, or
// more than the lead of messages) waits, queueing nothing, until it drains;
// a stop ends the wait at once. Real data waiting does not hold it up: the
// producer serves data before any test message anyway.
TEST_F(LoadTests, WaitsWhileTheTestLaneIsTooFullAndStops) {
  root_.write("long_string.txt", kSample);
  g_front_seg_index = 1;
  const struct {
    const char* name;
    SendLane lane;    // where the messages queued before the run wait
    size_t messages;
    size_t bytes;     // each
    bool drain;       // the lane drains (else the run is stopped)
  } cases[] = {
      {"more than half the bytes, drained", SendLane::test, 1, kTestBacklogLimit / 2 + 1, true},
      {"more than half the bytes, stopped", SendLane::test, 1, kTestBacklogLimit / 2 + 1, false},
      {"more than the lead of messages, drained", SendLane::test, kMaxLoadTestLead + 1, 10, true},
      {"real data waiting, no wait", SendLane::data, kMaxLoadTestLead + 1, 10, false},
  };
  // Each case starts from an empty backlog and fills the chosen lane with its WAITING messages
  // before the run begins.
  for (const auto& c : cases) {
    clear_backlog();
    for (size_t i = 0; i < c.messages; ++i) {
      queue_data_t waiting;
      waiting.strTopic = "WAITING";
      waiting.strText.assign(c.bytes, 'w');
      enqueue_send(std::move(waiting), c.lane);
    }
    console_.clear();
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread run([&] {
      // The run gets the stop flag, so setting it can end a run that is waiting for the lane to
      // drain.
      rocketmq_test_300(3, 1, 1, fake_front(), velmora_load_test_form(), &stop);
      done = true;
    });
    // Messages on the data lane do not count against the test lane. The run neither waits nor
    // prints the wait message, and it adds its 3 messages after the waiting ones.
    if (c.lane == SendLane::data) {
      run.join();
      EXPECT_EQ(queued().size(), c.messages + 3) << c.name;
      EXPECT_EQ(console_.out().find("they wait"), std::string::npos) << c.name;
      continue;
    }
    // After 300 ms the run must still be blocked, having queued none of its own messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << c.name;
    ASSERT_EQ(queued().size(), c.messages) << c.name;  // the earlier messages only
    EXPECT_NE(console_.out().find("[rocketmq_test_300] send queue full for test messages: they wait\n"),
              std::string::npos) << c.name;
    const auto asked = std::chrono::steady_clock::now();
    if (c.drain) {
      std::lock_guard<std::mutex> lk(queue_data_list_mutex);
      queue_data_t taken;
      // Exactly the prepared messages are taken, and each is checked to be a WAITING one, so none
      // of the run's messages slipped in ahead of them.
      for (size_t i = 0; i < c.messages; ++i) {
        ASSERT_TRUE(send_backlog.take_queued(taken, SendLane::test)) << c.name;
        EXPECT_EQ(taken.strTopic, "WAITING") << c.name;
      }
    } else {
      stop = true;
    }
    run.join();
    // Draining or stopping must release the run within a second of the request.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << c.name;
    if (c.drain) {
      EXPECT_EQ(queued().size(), 3u) << c.name;
      EXPECT_TRUE(console_.out().ends_with("Finished sending 3 messages.\n")) << c.name;
    } else {
      EXPECT_EQ(queued().size(), c.messages) << c.name;
      EXPECT_TRUE(console_.out().ends_with("[rocketmq_test_300] stopped\n")) << c.name;
    }
  }
  clear_backlog();
}

// Stopping the load test takes its queued messages back, and only those.
TEST_F(LoadTests, CountZeroRemovesQueuedTestMessagesOnly) {
  // G_TEST_NUM starts nonzero so that setting the count to 0 is a real change.
  ScopedOverride<int> num(G_TEST_NUM, 5);
  for (SendLane lane : {SendLane::data, SendLane::test, SendLane::test}) {
    queue_data_t item;
    item.strTopic = lane == SendLane::data ? "HISDATA" : "TEST_TOPIC";
    item.strText = "x";
    enqueue_send(std::move(item), lane);
  }
  LoadTestControl control;
  // The count of 0 takes back both test-lane messages, leaves the HISDATA message, and the console
  // reports how many were removed.
  control.set_count(0);
  const std::vector<queue_data_t> left = queued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].strTopic, "HISDATA");
  EXPECT_NE(console_.out().find("[rocketmq_test_300] stopped: 2 queued test message(s) removed"), std::string::npos);
}

// A run holding with_run_lock polls stop_flag. set_count(0) must return within a second and leave
// G_TEST_NUM at 0, and the flag must be clear again once the run has ended.
TEST(LoadTestControl, ANewValueStopsARunningRunWithinASecond) {
  ScopedOverride<int> num(G_TEST_NUM, 3000000), type(G_TEST_TYPE, 1);
  LoadTestControl control;
  std::atomic<bool> running{false};
  std::thread run([&] {
    control.with_run_lock([&] {
      running = true;
      // A run that would go on for good, watching its stop flag.
      while (!control.stop_flag().load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto asked = std::chrono::steady_clock::now();
  control.set_count(0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  run.join();
  EXPECT_EQ(G_TEST_NUM, 0);
  EXPECT_FALSE(control.stop_flag().load());  // the next run is not stopped
  control.set_mode(0);
  EXPECT_EQ(G_TEST_TYPE, 0);
}

// Only whole ids match: "T" is not a prefix match for "T1", and an empty list skips nothing.
TEST(ShouldSkipTerminal, ExactMatchOnly) {
  ScopedOverride<std::vector<std::string>> testarray(TESTARRAY, {"T1", "T2"});
  EXPECT_TRUE(shouldSkipTerminal("T2"));
  EXPECT_FALSE(shouldSkipTerminal("T"));
  TESTARRAY.clear();
  EXPECT_FALSE(shouldSkipTerminal("T1"));
}

}  // namespace
