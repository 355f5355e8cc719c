#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/file_ops.h"
#include "core/send_queue.h"
#include "core/send_spool.h"
#include "core/spool_writer.h"
#include "core/clock.h"
#include "mq/producer_thread.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace {

// Every digit as 'D', so a time stamp can be compared by its shape.
std::string digits_masked(std::string s) {
  for (char& c : s) {
    if (c >= '0' && c <= '9') c = 'D';
  }
  return s;
}

class ProducerDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.clear();
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.clear();
  }
  ScopedOverride<std::atomic<int>> initialised_{INITFLAG, 0};

  static void enqueue(const std::string& topic, const std::string& text) {
    queue_data_t item;
    item.strTopic = topic;
    item.strText = text;
    enqueue_send(item);
  }

  static size_t queued() {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    return queue_data_list.size();
  }

  std::vector<std::string> sent;
  QueuePublisher::Sender recorder = [this](queue_data_t& d, const std::string&, std::string&) {
    sent.push_back(d.strText);
    return SendOutcome::Sent;
  };
  static std::string same(const std::string& t) { return t; }
  QueuePublisher publisher{recorder, same};
  bool publish_next() { return publisher.pass(QueuePublisher::Clock::now()); }
};

}  // namespace

TEST_F(ProducerDrain, ItemsWaitUntilInitialisedThenLeaveOnePerPassInOrder) {
  enqueue("HISDATA", "a");
  enqueue("PLT", "b");
  enqueue("Heart", "c");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(publish_next());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(queued(), 3u);

  INITFLAG = 1;
  EXPECT_TRUE(publish_next());
  EXPECT_EQ(sent, (std::vector<std::string>{"a"}));
  EXPECT_EQ(queued(), 2u);
  EXPECT_TRUE(publish_next());
  EXPECT_TRUE(publish_next());
  EXPECT_FALSE(publish_next());
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(publisher.counter(), 3u);
}

TEST_F(ProducerDrain, PrintsNumberedBeginAndEndLinesOnlyForTakenItems) {
  INITFLAG = 1;
  publisher.set_counter(41);
  FakeConsoleSink console;
  EXPECT_FALSE(publish_next());
  EXPECT_EQ(console.out(), "");

  enqueue("PST", "x");
  console.clear();
  QueuePublisher printing(
      [](queue_data_t&, const std::string&, std::string&) {
        console_line("sending");
        return SendOutcome::Sent;
      },
      same);
  printing.set_counter(41);
  printing.pass(QueuePublisher::Clock::now());
  const std::string out = console.out();
  EXPECT_EQ(digits_masked(out),
            "BEGIN my_queue_send no.DD >>>> DDDD-DD-DD DD:DD:DD.DDD\n"
            "sending\n"
            "END   my_queue_send no.DD >>>> DDDD-DD-DD DD:DD:DD.DDD\n\n");
  EXPECT_NE(out.find("no.41 >>>> "), std::string::npos) << out;
  EXPECT_EQ(printing.counter(), 42u);
}

TEST_F(ProducerDrain, ConcurrentWritersEachPublishedOnceInArrivalOrderPerWriter) {
  INITFLAG = 1;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kPerWriter; ++i) enqueue("T", std::to_string(w) + ":" + std::to_string(i));
    });
  }
  FakeConsoleSink console;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sent.size() < static_cast<size_t>(kWriters * kPerWriter) && std::chrono::steady_clock::now() < deadline) {
    if (!publish_next()) std::this_thread::yield();
  }
  for (auto& w : writers) w.join();

  ASSERT_EQ(sent.size(), static_cast<size_t>(kWriters * kPerWriter));
  std::vector<int> next(kWriters, 0);
  for (const auto& s : sent) {
    const int w = std::stoi(s.substr(0, s.find(':')));
    const int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_EQ(i, next[w]) << "writer " << w;
    next[w] = i + 1;
  }
}

TEST(SendStamp, FormatsLocalTimeWithMilliseconds) {
  // 2021-03-04 05:06:07.089 in the local zone of the test run.
  std::tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const auto second = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // The local time of a second is worked out once: stamps within it, the
  // next second and a step back must each still read right.
  const struct {
    int ms;
    const char* text;
  } cases[] = {{89, "2021-03-04 05:06:07.089"},
               {999, "2021-03-04 05:06:07.999"},
               {1000, "2021-03-04 05:06:08.000"},
               {61001, "2021-03-04 05:07:08.001"},
               {0, "2021-03-04 05:06:07.000"}};
  for (const auto& c : cases)
    EXPECT_EQ(format_send_stamp(second + std::chrono::milliseconds(c.ms)), c.text) << c.ms;
}

namespace {

// A broker that refuses chosen topics until told otherwise, and records the
// unique key each attempt carried.
struct FlakyBroker {
  std::map<std::string, SendOutcome> refuse;  // topic -> outcome while refused
  std::vector<std::string> stored;            // bodies, in store order
  std::vector<std::pair<std::string, std::string>> attempts;  // body, key
  int next_key = 0;

  SendOutcome operator()(queue_data_t& item, const std::string& topic, std::string& key) {
    if (key.empty()) key = "K" + std::to_string(next_key++);
    attempts.emplace_back(item.strText, key);
    auto it = refuse.find(topic);
    if (it != refuse.end()) return it->second;
    stored.push_back(item.strText);
    return SendOutcome::Sent;
  }
};

class ProducerRetry : public ProducerDrain {
 protected:
  void SetUp() override {
    ProducerDrain::SetUp();
    INITFLAG = 1;   // a running process: the publisher sends
  }
  FlakyBroker broker;
  QueuePublisher retrying{[this](queue_data_t& i, const std::string& t, std::string& k) { return broker(i, t, k); },
                          same};
  QueuePublisher::Clock::time_point now = QueuePublisher::Clock::now();

  // Runs passes for `seconds` of simulated time, 10 ms apart.
  void run_for(double seconds) {
    const int passes = static_cast<int>(seconds * 100);
    for (int i = 0; i < passes; ++i) {
      retrying.pass(now);
      now += std::chrono::milliseconds(10);
    }
  }
  static size_t held() {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    return send_backlog.held_count();
  }
};

}  // namespace

TEST_F(ProducerRetry, FailedTopicWaitsWithDoublingBackoffWhileOtherTopicsGoOn) {
  broker.refuse["HIS"] = SendOutcome::Retry;
  FakeConsoleSink console;
  enqueue("HIS", "h1");
  enqueue("HIS", "h2");
  enqueue("RT", "r1");
  run_for(0.5);
  // h1 failed once; h2 lined up behind it without being tried; r1 went on.
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(broker.attempts.size(), 2u);
  EXPECT_EQ(held(), 2u);

  // Back-off 1, 2, 4, 8 s: within 14 s h1 is tried at 0, 1, 3, 7 and 15 s
  // would be next; every attempt carries the key of the first.
  enqueue("RT", "r2");
  run_for(13.0);
  std::vector<std::string> h1_keys;
  for (const auto& [body, key] : broker.attempts) {
    if (body == "h1") h1_keys.push_back(key);
  }
  EXPECT_EQ(h1_keys.size(), 4u);
  EXPECT_TRUE(std::all_of(h1_keys.begin(), h1_keys.end(), [&](const std::string& k) { return k == h1_keys[0]; }));
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"r1", "r2"}));

  // The broker takes the topic again: h1, h2 and a later h3 in their order.
  broker.refuse.clear();
  enqueue("HIS", "h3");
  run_for(3.0);
  const std::string out = console.out();
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"r1", "r2", "h1", "h2", "h3"}));
  EXPECT_EQ(held(), 0u);
  EXPECT_NE(out.find("[mqproducerThread] topic HIS: send failed (attempt 1), next attempt in 1 s"), std::string::npos)
      << out;
  EXPECT_NE(out.find("(attempt 4), next attempt in 8 s"), std::string::npos) << out;
  EXPECT_NE(out.find("[mqproducerThread] topic HIS: sending again after 4 failed attempt(s)\n"), std::string::npos)
      << out;
}

// The producer sleeps between passes that find nothing; next_due tells it
// when a held message may go without any new message arriving.
TEST_F(ProducerRetry, NextDueIsTheEarliestBackoffThatHoldsMessages) {
  EXPECT_FALSE(retrying.next_due().has_value());
  broker.refuse["HIS"] = SendOutcome::Retry;
  broker.refuse["PLT"] = SendOutcome::Retry;
  testing::internal::CaptureStdout();
  enqueue("HIS", "h1");
  run_for(0.01);  // h1 fails at `start`: next try 1 s later
  const auto start = now - std::chrono::milliseconds(10);
  run_for(0.49);
  enqueue("PLT", "p1");
  run_for(0.01);  // p1 fails 0.5 s later: its try comes after h1's
  ASSERT_TRUE(retrying.next_due().has_value());
  EXPECT_EQ(*retrying.next_due(), start + std::chrono::seconds(1));

  // Once everything is sent nothing is due until a message comes.
  broker.refuse.clear();
  run_for(2.0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"h1", "p1"}));
  EXPECT_FALSE(retrying.next_due().has_value());
}

TEST_F(ProducerRetry, BackoffStopsDoublingAtThirtySeconds) {
  broker.refuse["HIS"] = SendOutcome::Retry;
  FakeConsoleSink console;
  enqueue("HIS", "h1");
  run_for(200.0);  // attempts at 0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181
  const std::string out = console.out();
  EXPECT_EQ(broker.attempts.size(), 11u);
  EXPECT_NE(out.find("(attempt 5), next attempt in 16 s"), std::string::npos);
  EXPECT_NE(out.find("(attempt 6), next attempt in 30 s"), std::string::npos);
  EXPECT_EQ(out.find("next attempt in 32 s"), std::string::npos);
  EXPECT_NE(out.find("(attempt 11), next attempt in 30 s"), std::string::npos);
}

TEST_F(ProducerRetry, BadMessageIsDroppedAndDoesNotHoldUpItsTopic) {
  broker.refuse["BAD"] = SendOutcome::Dropped;
  FakeConsoleSink console;
  enqueue("BAD", "x");
  enqueue("BAD", "y");
  enqueue("RT", "r");
  run_for(0.1);
  EXPECT_EQ(broker.attempts.size(), 3u);  // each tried once, none kept
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"r"}));
  EXPECT_EQ(held(), 0u);
}

TEST(SendFaults, MessagesThatCannotBeSentAtAllAreFoundBeforeSending) {
  struct Case {
    const char* topic;
    size_t body_size;
    bool bad;
  } cases[] = {
      {"HIS_data-1|%x", 10, false},
      {"", 10, true},
      {"has space", 10, true},
      {"dot.topic", 10, true},
      {"T", 0, true},
      {"T", 128 * 1024, false},
      {"T", 128 * 1024 + 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!message_fault(c.topic, std::string(c.body_size, 'b'), 128 * 1024).empty(), c.bad)
        << "topic \"" << c.topic << "\" body " << c.body_size;
  }
  EXPECT_FALSE(message_fault(std::string(127, 't'), "b", 10).size());
  EXPECT_TRUE(message_fault(std::string(128, 't'), "b", 10).size());
}

TEST(SendFaults, OnlyTheBrokersIllegalVerdictDropsAFailedSend) {
  // 13: the broker calls the message illegal. 17: no route (topic unknown,
  // or forgotten by the name server while its broker was down). -1: the
  // client's own failures (time-outs, no connection). 1, 2, 14: broker busy
  // or failing.
  EXPECT_EQ(classify_send_error(13), SendOutcome::Dropped);
  for (int code : {17, -1, 1, 2, 14, 16}) EXPECT_EQ(classify_send_error(code), SendOutcome::Retry) << code;
}

TEST_F(ProducerRetry, AfterAnOutageOnlyTheNewestHeartbeatGoesAndNeverTwoWithinTheGap) {
  retrying.send_newest_only("HB", std::chrono::seconds(20));
  broker.refuse["HB"] = SendOutcome::Retry;
  FakeConsoleSink console;
  // A heartbeat every 30 s through a 65 s outage; the back-off tries the
  // topic at 0, 1, 3, 7, 15, 31, 61 and 91 s.
  enqueue("HB", "b0");
  run_for(30.0);
  enqueue("HB", "b30");
  run_for(30.0);
  enqueue("HB", "b60");
  run_for(5.0);
  broker.refuse.clear();
  run_for(25.0);
  EXPECT_TRUE(broker.stored.empty());
  enqueue("HB", "b90");
  run_for(10.0);
  // b0, b30 and b60 were overtaken while they waited: only b90 went.
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"b90"}));
  enqueue("HB", "b100");   // 9 s after b90 went: passed over
  run_for(21.0);
  enqueue("HB", "b121");
  run_for(1.0);
  const std::string out = console.out();
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"b90", "b121"}));
  EXPECT_EQ(held(), 0u);
  EXPECT_NE(out.find("[mqproducerThread] topic HB: an older message passed over, a newer one is due"),
            std::string::npos);
  // Other topics are not concerned: every message of theirs goes.
  enqueue("RT", "r1");
  enqueue("RT", "r2");
  run_for(0.1);
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"b90", "b121", "r1", "r2"}));
}

// Data before log records before test traffic, whatever order they came in;
// a log record that waits out a back-off, once due, still lets queued data
// go first.
TEST_F(ProducerRetry, DataGoesBeforeLogRecordsAndLogRecordsBeforeTests) {
  FakeConsoleSink console;
  enqueue_send(queue_data_t{0, "TEST", "t1", ""}, SendLane::test);
  enqueue_send(queue_data_t{0, "LOG", "l1", ""}, SendLane::diagnostic);
  enqueue("HIS", "h1");
  run_for(0.1);
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"h1", "l1", "t1"}));

  broker.refuse["LOG"] = SendOutcome::Retry;
  enqueue_send(queue_data_t{0, "LOG", "l2", ""}, SendLane::diagnostic);
  run_for(1.5);  // l2 failed at 0 and 1 s; next try at 3 s
  broker.refuse.clear();
  run_for(1.5);
  enqueue("HIS", "h2");  // queued just as l2 falls due
  enqueue("HIS", "h3");
  run_for(0.1);
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"h1", "l1", "t1", "h2", "h3", "l2"}));
}

// What the last stop spooled goes before anything queued; each is marked
// done once it went or can never go.
TEST_F(ProducerRetry, SpooledMessagesGoFirstAndAreDoneOnceSentOrDropped) {
  TempRoot root;
  const std::string dir = root.path() + "/spool";
  {
    SendSpool stop(dir);
    ASSERT_EQ(stop.write({queue_data_t{0, "HIS", "s1", ""}, queue_data_t{0, "BAD", "s2", ""},
                          queue_data_t{0, "LOG", "s3", ""}}).messages, 3u);
  }
  ScopedOverride<std::string> log_topic(G_LOG_TOPIC, "LOG");
  SendSpool spool(dir);
  retrying.use_spool(&spool);
  enqueue("HIS", "new1");
  enqueue_send(queue_data_t{0, "LOG", "newlog", ""}, SendLane::diagnostic);
  ASSERT_EQ(spool.open().messages, 3u);
  broker.refuse["BAD"] = SendOutcome::Dropped;
  FakeConsoleSink console;
  run_for(1);
  EXPECT_EQ(broker.stored, (std::vector<std::string>{"s1", "new1", "s3", "newlog"}));
  EXPECT_EQ(spool.pending(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A full queue while the broker is away moves its oldest data to the spool
// instead of dropping it; once the broker is back every message is stored,
// none twice. Past the spool's budget the oldest are lost, and exactly the
// messages missing are counted. Only a few spooled messages are ever in
// memory.
TEST_F(ProducerRetry, AFullQueueOverflowsToTheSpoolAndEveryDropIsCounted) {
  const struct {
    const char* name;
    std::uint64_t budget;
  } cases[] = {{"room on disk", std::uint64_t{64} << 20}, {"a budget of 16 KiB", std::uint64_t{16} << 10}};
  constexpr int kMessages = 1000;
  for (const auto& c : cases) {
    TempRoot root;
    SendSpool spool(root.path() + "/spool", c.budget);
    spool.open();
    {
      std::lock_guard<std::mutex> lock(queue_data_list_mutex);
      send_backlog.clear();
      send_backlog.set_data_limit(8 << 10);
      send_backlog.set_overflow(true);
    }
    QueuePublisher publisher([this](queue_data_t& i, const std::string& t, std::string& k) { return broker(i, t, k); },
                             same);
    publisher.use_spool(&spool);
    broker.stored.clear();
    broker.refuse["HIS"] = SendOutcome::Retry;
    const std::uint64_t lost_before = data_messages_lost_total();
    FakeConsoleSink console;
    std::size_t most_in_memory = 0;
    for (int i = 0; i < kMessages; ++i) {
      enqueue("HIS", std::string(100, 'x') + std::to_string(i));
      write_overflow_batch(spool, "");
      publisher.pass(now);
      now += std::chrono::milliseconds(10);
      std::lock_guard<std::mutex> lock(queue_data_list_mutex);
      most_in_memory = std::max(most_in_memory, send_backlog.spooled_held());
    }
    broker.refuse.clear();
    for (int i = 0; i < 100 * kMessages && (spool.pending() != 0 || held() != 0 || queued() != 0); ++i) {
      publisher.pass(now);
      now += std::chrono::milliseconds(10);
    }
    now += QueuePublisher::kDropReportInterval;
    publisher.pass(now);  // the last interval's line
    std::vector<std::string> stored = broker.stored;
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end()) << c.name << ": one stored twice";
    const std::uint64_t lost = data_messages_lost_total() - lost_before;
    EXPECT_EQ(stored.size() + lost, static_cast<std::size_t>(kMessages)) << c.name;
    EXPECT_LE(most_in_memory, QueuePublisher::kSpooledInMemory) << c.name;
    if (c.budget > (std::uint64_t{1} << 20)) {
      EXPECT_EQ(lost, 0u) << c.name;
    } else {
      EXPECT_GT(lost, 0u) << c.name;
      // The lines, one per interval, say every one of them.
      std::uint64_t said = 0;
      const std::string out = console.out(), mark = "dropped the ";
      for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        said += std::stoull(out.substr(at + mark.size()));
      }
      EXPECT_EQ(said, lost) << c.name << ": " << out;
    }
    EXPECT_EQ(spool.pending(), 0u) << c.name;
  }
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  send_backlog.set_data_limit(kSendBacklogLimit);
  send_backlog.set_overflow(false);
}

// At a stop the backlog gives up what the spool must keep: held messages
// first, then the queues; not heartbeats, not test traffic, not what is on
// the spool already.
TEST(SendBacklogSpool, TakeForSpoolKeepsWhatThePlatformIsOwed) {
  std::list<queue_data_t> queue;
  SendBacklog backlog(queue, 1000);
  backlog.append(queue_data_t{0, "HIS", "q1", ""});
  backlog.append(queue_data_t{0, "HB", "beat", ""});
  backlog.append(queue_data_t{0, "LOG", "log", ""}, SendLane::diagnostic);
  backlog.append(queue_data_t{0, "TEST", "test", ""}, SendLane::test);
  backlog.hold("HIS", send_retry_item{queue_data_t{0, "HIS", "held", ""}, "k", backlog.next_seq(), SendLane::data, {}},
               false);
  backlog.hold("HIS", send_retry_item{queue_data_t{0, "HIS", "spooled", ""}, "", backlog.next_seq(), SendLane::data,
                                      SpoolRef{1, 0}},
               false);
  std::vector<std::string> got;
  for (const queue_data_t& item : backlog.take_for_spool("HB")) got.push_back(item.strText);
  EXPECT_EQ(got, (std::vector<std::string>{"held", "q1", "log"}));
  EXPECT_EQ(backlog.bytes(SendLane::data) + backlog.bytes(SendLane::diagnostic) + backlog.bytes(SendLane::test), 0u);
  EXPECT_EQ(backlog.held_count(), 0u);
}

namespace {

// A disk whose writes and syncs each take `pause`: what a sick disk or a
// full page cache does to the producer.
class SlowDisk : public FileOps {
 public:
  explicit SlowDisk(std::chrono::milliseconds pause) : pause_(pause) {}
  ssize_t write(int fd, const void* data, std::size_t size) override {
    slow();
    return FileOps::write(fd, data, size);
  }
  int fsync(int fd) override {
    slow();
    return FileOps::fsync(fd);
  }
  std::atomic<int> calls{0};

 private:
  void slow() {
    ++calls;
    std::this_thread::sleep_for(pause_);
  }
  std::chrono::milliseconds pause_;
};

}  // namespace

// The overflow and the done-lists are written outside the queue's lock:
// while the disk takes its time, writers on other threads still append at
// once.
TEST_F(ProducerRetry, ASlowDiskNeverHoldsUpAWriter) {
  TempRoot root;
  SendSpool spool(root.path() + "/spool");
  spool.open();
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.set_data_limit(4 << 10);
    send_backlog.set_overflow(true);
  }
  retrying.use_spool(&spool);
  SlowDisk disk(std::chrono::milliseconds(150));
  set_process_file_ops(&disk);
  ASSERT_TRUE(start_spool_writer(spool, "", nullptr));
  for (int i = 0; i < 100; ++i) enqueue("HIS", std::string(100, 'x') + std::to_string(i));
  while (spool.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) run_for(0.01);  // the overflow written, spooled messages sent and marked
    done = true;
  });
  std::chrono::steady_clock::duration longest{};
  int appended = 0;
  while (!done) {
    const auto began = std::chrono::steady_clock::now();
    enqueue("OTHER", "w" + std::to_string(appended++));
    longest = std::max(longest, std::chrono::steady_clock::now() - began);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  producer.join();
  EXPECT_EQ(stop_spool_writer(process_clock().monotonic_ms() + 5000), 0u);
  set_process_file_ops(nullptr);
  EXPECT_GE(disk.calls.load(), 3) << "the disk was not used";
  EXPECT_LT(longest, std::chrono::milliseconds(100)) << appended << " appends";
  EXPECT_GE(broker.stored.size(), 1u);
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  send_backlog.set_data_limit(kSendBacklogLimit);
  send_backlog.set_overflow(false);
}
