// One event report: its text and start time, how the service's answer is
// judged, and what one direct post leaves in the offline cache.
#include "events/event_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "events/event_cache.h"
#include "events/event_report_queue.h"
#include "ledger/web_client.h"
#include "log/terminal_lines.h"
#include "support/console_capture.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

// The exact text build_qvvr_report must give for the arguments in ReportTextAndStartTime, and the
// body qvvr_test is expected to post first; keys come in the order shown, indented by four spaces.
constexpr const char* kTestReport = R"({
    "CpuNo": 6,
    "amplitude": 10.98,
    "devId": "qvvrtest123",
    "duration": 1234.0,
    "eventType": 1,
    "phase": 1,
    "startTime": "2025-08-07 19:37:08.692",
    "wavePath": "testwavepath"
})";
// Event name of kTestReport as the cache forms it: device, CpuNo, the start time as
// FormatTimeForFilename digits, then eventType (the sixth argument, as the FLOOD case's "-3" also
// shows).
constexpr const char* kTestEvent = "qvvrtest123-6-20250807193708692-1";

// One scripted reply of the fake transport: the status it returns, 0 standing for no answer, and
// the body put into the reply.
struct Answer {
  long status;
  std::string body;
};

// The cache's files of one event ("<event>.<owner>.<seq>.txt").
std::vector<std::string> files_of(const fs::path& dir, const std::string& event) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(event + ".", 0) == 0) out.push_back(name);
  }
  return out;
}

// Each test gets a fresh TempRoot and a fake transport that records every posted body under mu,
// runs during_post, and answers from the front of answers, using fallback once the queue is empty.
class EventReport : public ::testing::Test {
 protected:
  ScopedOverride<std::string> web_event_{WEB_EVENT, "event"};
  // Expected start times are local times at UTC+8; tzset makes the C library read the new TZ
  // before any report is built.
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                       std::string& reply) -> long {
      std::lock_guard<std::mutex> lock(mu);
      posted.push_back(body);
      // Runs while the post is under way and mu is held, so a test can look at the disk at exactly
      // that moment.
      if (during_post) during_post(body);
      const Answer a = answers.empty() ? fallback : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      reply = a.body;
      return a.status;
    });
  }
  // Restores the default transport and the time zone so later tests and fixtures see neither.
  void TearDown() override {
    set_json_transport_for_test({});
    unsetenv("TZ");
    tzset();
  }
  std::vector<std::string> cached() const {
    std::vector<std::string> names;
    if (!fs::is_directory(dir())) return names;
    for (auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Follows root, so after root is replaced in OutcomeOfOneDirectPost it points into the new tree.
  fs::path dir() const { return fs::path(root->path()) / "dat/qvvr"; }

  // Held by pointer so a test can swap in a whole new tree between cases.
  std::unique_ptr<TempRoot> root = std::make_unique<TempRoot>();
  std::mutex mu;
  std::vector<std::string> posted;
  std::vector<Answer> answers;
  // The service's own success answer, given whenever no scripted answer is left.
  Answer fallback{200, R"({"code":"200","msg":"success"})"};
  std::function<void(const std::string&)> during_post;
};

TEST_F(EventReport, ReportTextAndStartTime) {
  EXPECT_EQ(build_qvvr_report("qvvrtest123", 6, 10.98, 1234.0, 1754566628692LL, 1, 1, "testwavepath"), kTestReport);
  EXPECT_EQ(FormatTimeForFilename("2025-08-07 19:37:08.692"), "20250807193708692");
  // Edge values: a byte that is not valid UTF-8 in the id, CpuNo at 65535, negative eventType and
  // phase, and a whole-number duration that must still print as "2.0".
  const std::string odd = build_qvvr_report("d\xff", 65535, 0.5, 2, 0, -3, -1, "");
  EXPECT_NE(odd.find("\"CpuNo\": 65535"), std::string::npos);
  EXPECT_NE(odd.find("\"eventType\": -3"), std::string::npos);
  EXPECT_NE(odd.find("\"duration\": 2.0"), std::string::npos);

  // At UTC+8 local midnight of 1970-01-01 lies 8 h before the epoch: a
  // terminal whose clock was reset sends such times.
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {1754566628005LL, "2025-08-07 19:37:08.005"},
      {-28799500LL, "1970-01-01 00:00:00.500"},
      {-500, "1970-01-01 07:59:59.500"},
      {-1000, "1970-01-01 07:59:59.000"},
      {-1, "1970-01-01 07:59:59.999"},
  };
  // Worked: -28799500 ms is 8 h minus 0.5 s before the epoch, which at UTC+8 is local
  // 00:00:00.500; -1 gives 07:59:59.999, so negative times round down to the earlier millisecond
  // rather than toward zero.
  for (const auto& c : cases) EXPECT_EQ(format_qvvr_start_time(c.ms), c.text) << c.ms;
  // The event name takes its digits from the same local time, not from UTC.
  EXPECT_EQ(make_qvvr_report("T1", 2, 0, 0, -28799500LL, 1, 0, "").event, "T1-2-19700101000000500-1");
}

// In these cases a 2xx JSON answer counts as delivered when code is absent or 0/200, as number or
// string; null or other codes are NotSuccess, non-JSON Unreadable, an empty body NoAnswer even
// with 200, and any non-2xx status, 302 included, Refused whatever its body.
TEST(QvvrAnswer, OnlyATaken2xxJsonAnswerIsDelivered) {
  struct Case {
    long status;
    const char* reply;
    QvvrAnswer answer;
  } cases[] = {
      {200, R"({"code":"200","msg":"success"})", QvvrAnswer::Delivered},   // the service's own answer
      {200, R"({"code":200})", QvvrAnswer::Delivered},
      {200, R"({"code":"0","msg":"ok"})", QvvrAnswer::Delivered},
      {201, R"({"code":0})", QvvrAnswer::Delivered},
      {200, "{}", QvvrAnswer::Delivered},                                   // nothing says it failed
      {200, "[1]", QvvrAnswer::Delivered},
      {200, R"({"code":500})", QvvrAnswer::NotSuccess},
      {200, R"({"code":"503","msg":"busy"})", QvvrAnswer::NotSuccess},
      {200, R"({"code":null})", QvvrAnswer::NotSuccess},
      {200, "busy", QvvrAnswer::Unreadable},
      {200, "", QvvrAnswer::NoAnswer},
      {0, "", QvvrAnswer::NoAnswer},
      {503, R"({"code":"503"})", QvvrAnswer::Refused},
      {500, "oops", QvvrAnswer::Refused},
      {302, "{}", QvvrAnswer::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_qvvr_answer(c.status, c.reply), c.answer) << c.status << " " << c.reply;
}

// A delivered answer makes the run post the older cached file too (two posts) and clears both from
// disk; any other answer leaves the new report cached beside the untouched older file after one
// post.
TEST_F(EventReport, OutcomeOfOneDirectPost) {
  struct Case {
    const char* what;
    Answer answer;
    bool cached;
    size_t posts;   // the report, then the older cached one when it was taken
  } cases[] = {
      {"no answer", {0, ""}, true, 1},
      {"empty 200", {200, ""}, true, 1},
      {"5xx with JSON", {503, R"({"code":"503"})"}, true, 1},
      {"5xx with text", {500, "oops"}, true, 1},
      {"plain text", {200, "busy"}, true, 1},
      {"code 500 in 200", {200, R"({"code":500})"}, true, 1},
      {"empty object", {200, "{}"}, false, 2},
      {"success", {200, R"({"code":"200","msg":"success"})"}, false, 2},
  };
  for (const auto& c : cases) {
    // The old tree goes first, so no case can see files left by the one before.
    root.reset();
    root = std::make_unique<TempRoot>();   // a cache of its own
    fs::create_directories(dir());
    std::ofstream(dir() / "older.txt") << "{\"old\":1}";   // left by a front before owners
    posted.clear();
    fallback = c.answer;
    // A sink per case keeps each case's console output apart.
    FakeConsoleSink console;
    qvvr_test();
    const std::string out = console.out();
    // The response line appears only when the service sent a body.
    if (!c.answer.body.empty()) {
      EXPECT_NE(out.find("current qvvr handle response"), std::string::npos) << c.what;
    }
    // For 5xx answers the status and body are echoed together on standard output.
    if (c.answer.status >= 500) {
      EXPECT_NE(out.find("status " + std::to_string(c.answer.status) + ": " + c.answer.body), std::string::npos)
          << c.what << "\n" << out;
    }
    ASSERT_FALSE(posted.empty()) << c.what;
    EXPECT_EQ(posted[0], kTestReport) << c.what;
    EXPECT_EQ(posted.size(), c.posts) << c.what;
    EXPECT_EQ(files_of(dir(), kTestEvent).size(), c.cached ? 1u : 0u) << c.what;
    EXPECT_EQ(files_of(dir(), "older").size(), c.cached ? 1u : 0u) << c.what;
  }
}

// The report's file is read while its post is under way: it must already exist and match the
// posted body byte for byte, and be gone once the service takes it.
TEST_F(EventReport, AReportIsOnDiskBeforeItIsPostedAndLeavesOnceTaken) {
  std::vector<std::string> on_disk;
  during_post = [&](const std::string&) {
    for (const auto& name : files_of(dir(), kTestEvent)) {
      std::ifstream in(dir() / name, std::ios::binary);
      on_disk.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  };
  quiet(qvvr_test);
  EXPECT_EQ(on_disk, std::vector<std::string>{kTestReport});   // byte for byte what is posted
  EXPECT_TRUE(cached().empty());
}

TEST_F(EventReport, CachedReportIsResentWhenTheServiceAnswers) {
  // The first post gets no answer, so kTestReport stays cached.
  answers = {{0, ""}};
  quiet(qvvr_test);
  const auto kept = files_of(dir(), kTestEvent);
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(dir() / kept[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kTestReport);

  posted.clear();
  // The DEV1 report takes the first answer and is delivered; the resend of the cached kTestReport
  // then gets 500 and keeps its file and name.
  answers = {{200, "{}"}, {500, "{}"}};   // new report delivered, the cached one refused
  quiet([] { transfer_json_qvvr_data("DEV1", 2, 1.0, 0.1, 1754566628692LL, 3, 0, "wave1"); });
  EXPECT_EQ(posted.size(), 2u);
  EXPECT_EQ(files_of(dir(), kTestEvent), kept);

  posted.clear();
  // Both get the fallback success; the new report goes first and the cached one second, after
  // which the cache is empty.
  quiet([] { transfer_json_qvvr_data("DEV1", 2, 1.0, 0.1, 1754566628692LL, 3, 0, "wave1"); });
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1], kTestReport);
  EXPECT_TRUE(cached().empty());
}

// FLOOD's report is cached, so its later tries happen inside QUIET's runs and are charged to
// FLOOD's console share.
TEST_F(EventReport, LaterTriesOfAReportCountAgainstTheConsoleShareOfItsTerminal) {
  answers = {{0, ""}};
  quiet([] { transfer_json_qvvr_data("FLOOD", 2, 1.0, 0.1, 1754566628692LL, 3, 0, "w"); });
  const auto retry = [&] {
    answers = {{200, "{}"}, {500, R"({"code":"500","msg":"busy"})"}};   // delivered; the cached one refused
    return quiet([&] { transfer_json_qvvr_data("QUIET", 2, 1.0, 0.1, 1754566628692LL, 3, 0, "w"); });
  };
  const std::string shown = retry();
  for (const char* line : {"send jsonContent: {\n", "old file send fail (status 500)\n",
                           "Response Code: 500\nMessage: busy\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line;
  }
  // Admits lines for FLOOD until its share refuses one.
  while (terminal_console_limiter().admit("FLOOD").write) {
  }
  posted.clear();
  const std::string out = retry();
  // The resend of FLOOD's report prints nothing now, though QUIET's own lines still show and both
  // posts still happen.
  EXPECT_EQ(out.find("send jsonContent"), std::string::npos) << out;   // FLOOD's share is used up
  EXPECT_NE(out.find("QUIET"), std::string::npos);                    // QUIET's own lines are not
  EXPECT_EQ(posted.size(), 2u);   // the work is done all the same
  EXPECT_EQ(files_of(dir(), "FLOOD-2-20250807193708692-3").size(), 1u);
  // Clears both terminals' shares so later tests start with full ones.
  forget_terminal_lines("FLOOD");
  forget_terminal_lines("QUIET");
}

// An empty id posts nothing; a path-like id is still posted but its report is written nowhere
// under root.
TEST_F(EventReport, NothingForEmptyIdsAndNoFileForUnsafeOnes) {
  quiet([] { transfer_json_qvvr_data("", 1, 1, 1, 0, 1, 1, ""); });
  EXPECT_TRUE(posted.empty());

  answers = {{0, ""}};
  const std::string out = quiet([] { transfer_json_qvvr_data("../../escape", 1, 1, 1, 0, 1, 1, ""); });
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_TRUE(cached().empty());
  EXPECT_NE(out.find("not cached (not a plain file name)"), std::string::npos) << out;
  for (auto& e : fs::recursive_directory_iterator(root->path()))
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
}

TEST_F(EventReport, ACachePathThatIsAFileKeepsTheReportInMemory) {
  // A regular file where the cache directory should be makes creating it fail, so the report is
  // held in memory and resent from there.
  root->write("dat/qvvr", "a file");
  answers = {{0, ""}};
  const std::string out = quiet(qvvr_test);
  EXPECT_NE(out.find("【ERROR】event report " + std::string(kTestEvent) + "."), std::string::npos) << out;
  EXPECT_NE(out.find("not cached (cannot create"), std::string::npos) << out;
  EXPECT_EQ(qvvr_reports_cached(), 1u);
  posted.clear();
  quiet(resend_qvvr_cache_if_pending);   // posted from memory
  EXPECT_EQ(posted, std::vector<std::string>{kTestReport});
  EXPECT_EQ(qvvr_reports_cached(), 0u);
}

TEST_F(EventReport, ConcurrentRunsPostEachCachedReportOnce) {
  fs::create_directories(dir());
  for (int i = 0; i < 20; ++i) std::ofstream(dir() / ("r" + std::to_string(i) + ".txt")) << "{\"n\":" << i << "}";
  // The 2 ms sleep widens the overlap between the two threads' runs.
  set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                     std::string& reply) -> long {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(body);
    reply = "{}";
    return 200;
  });
  FakeConsoleSink console;   // one for both threads: sinks put in on two threads at once would not nest
  // Takes over the r*.txt files before either run starts.
  load_qvvr_cache_here();
  std::thread a(resend_qvvr_cache_if_pending);
  std::thread b(resend_qvvr_cache_if_pending);
  a.join();
  b.join();
  // Twenty posts with twenty distinct bodies: no file is posted twice or skipped.
  EXPECT_EQ(posted.size(), 20u);
  std::map<std::string, int> seen;
  for (const auto& p : posted) ++seen[p];
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(cached().empty());
}

// A numeric code is cut to an int (1.9 shows as 1), one beyond int range is shown as sent, and a
// missing msg reads "not found"; a boolean or missing code, or an array, gives the error line on
// standard error instead.
TEST(HandleCommentResponse, PrintsCodeAndMessage) {
  struct Case {
    const char* reply;
    const char* out;
    const char* err;
  } cases[] = {
      {R"({"code":"0","msg":"ok"})", "Response Code: 0\nMessage: ok\n", ""},
      {R"({"code":1.9})", "Response Code: 1\nMessage: not found\n", ""},
      // Beyond int: shown as sent instead of an undefined conversion.
      {R"({"code":1e300})", "Response Code: 1e+300\nMessage: not found\n", ""},
      {R"({"code":true,"msg":"x"})", "", "Error: Missing expected fields in JSON response.\n"},
      {R"({"msg":"ok"})", "", "Error: Missing expected fields in JSON response.\n"},
      {R"([1])", "", "Error: Missing expected fields in JSON response.\n"},
  };
  for (const auto& c : cases) {
    FakeConsoleSink console;
    handleCommentResponse(c.reply);
    EXPECT_EQ(console.out(), c.out) << c.reply;
    EXPECT_EQ(console.err(), c.err) << c.reply;
  }
  FakeConsoleSink console;
  handleCommentResponse("not json");
  // Only the prefix is fixed; the rest of the line is the parser's own message.
  EXPECT_EQ(console.err().rfind("Error parsing response: ", 0), 0u);
}

}  // namespace
