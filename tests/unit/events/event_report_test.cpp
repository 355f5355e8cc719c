#include "events/event_report.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/config.h"
#include "ledger/web_client.h"
#include "log/terminal_lines.h"
#include "support/console_capture.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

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
constexpr const char* kTestFile = "qvvrtest123-6-20250807193708692-1.txt";

struct Answer {
  long status;
  std::string body;
};

class EventReport : public ::testing::Test {
 protected:
  ScopedOverride<std::string> web_event_{WEB_EVENT};
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    WEB_EVENT = "event";
    set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                       std::string& reply) -> long {
      std::lock_guard<std::mutex> lock(mu);
      posted.push_back(body);
      const Answer a = answers.empty() ? fallback : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      reply = a.body;
      return a.status;
    });
  }
  void TearDown() override {
    set_json_transport_for_test({});
    WEB_EVENT.clear();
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
  fs::path dir() const { return fs::path(root.path()) / "dat/qvvr"; }

  TempRoot root;
  std::mutex mu;
  std::vector<std::string> posted;
  std::vector<Answer> answers;
  Answer fallback{200, R"({"code":"200","msg":"success"})"};
};

TEST_F(EventReport, ReportTextAndStartTime) {
  EXPECT_EQ(build_qvvr_report("qvvrtest123", 6, 10.98, 1234.0, 1754566628692LL, 1, 1, "testwavepath"), kTestReport);
  EXPECT_EQ(format_qvvr_start_time(1754566628005LL), "2025-08-07 19:37:08.005");
  EXPECT_EQ(FormatTimeForFilename("2025-08-07 19:37:08.692"), "20250807193708692");
  const std::string odd = build_qvvr_report("d\xff", 65535, 0.5, 2, 0, -3, -1, "");
  EXPECT_NE(odd.find("\"CpuNo\": 65535"), std::string::npos);
  EXPECT_NE(odd.find("\"eventType\": -3"), std::string::npos);
  EXPECT_NE(odd.find("\"duration\": 2.0"), std::string::npos);
}

TEST_F(EventReport, OutcomeOfOnePost) {
  struct Case {
    const char* what;
    Answer answer;
    bool cached;
    size_t posts;   // the report, then one per cached file resent
  } cases[] = {
      {"no answer", {0, ""}, true, 1},
      {"empty 200", {200, ""}, true, 1},
      {"5xx with JSON", {503, R"({"code":"503"})"}, true, 1},
      {"5xx with text", {500, "oops"}, true, 1},
      {"plain text", {200, "busy"}, true, 3},
      {"empty object", {200, "{}"}, false, 2},
      {"code 500 in 200", {200, R"({"code":500})"}, false, 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    std::ofstream(dir() / "older.txt") << "{\"old\":1}";
    posted.clear();
    fallback = c.answer;   // the resends get the same answer
    FakeConsoleSink console;
    qvvr_test();
    const std::string out = console.out();
    // Whatever the service answered is shown.
    if (!c.answer.body.empty()) {
      EXPECT_NE(out.find("current qvvr handle response"), std::string::npos) << c.what;
    }
    if (c.answer.status >= 500) {
      EXPECT_NE(out.find("status " + std::to_string(c.answer.status) + ": " + c.answer.body), std::string::npos)
          << c.what << "\n" << out;
    }
    ASSERT_FALSE(posted.empty()) << c.what;
    EXPECT_EQ(posted[0], kTestReport) << c.what;
    EXPECT_EQ(posted.size(), c.posts) << c.what;
    const auto files = cached();
    EXPECT_EQ(std::count(files.begin(), files.end(), kTestFile), c.cached ? 1 : 0) << c.what;
    EXPECT_EQ(std::count(files.begin(), files.end(), "older.txt"), c.cached ? 1 : 0) << c.what;
  }
}

TEST_F(EventReport, CachedReportIsResentWhenTheServiceAnswers) {
  answers = {{0, ""}};
  qvvr_test();
  ASSERT_EQ(cached(), std::vector<std::string>{kTestFile});
  std::ifstream in(dir() / kTestFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kTestReport);

  posted.clear();
  answers = {{200, "{}"}, {500, "{}"}};   // new report delivered, resend rejected
  transfer_json_qvvr_data("DEV1", 2, 1.0, 0.1, 1754566628692LL, 3, 0, "wave1");
  EXPECT_EQ(posted.size(), 2u);
  EXPECT_EQ(cached(), std::vector<std::string>{kTestFile});

  posted.clear();
  transfer_json_qvvr_data("DEV1", 2, 1.0, 0.1, 1754566628692LL, 3, 0, "wave1");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1], kTestReport);
  EXPECT_TRUE(cached().empty());
}

TEST_F(EventReport, ResendLinesCountAgainstTheConsoleShareOfTheReportingTerminal) {
  answers = {{0, ""}};
  quiet(qvvr_test);
  ASSERT_EQ(cached(), std::vector<std::string>{kTestFile});
  const auto report = [&](const std::string& id) {
    answers = {{200, "{}"}, {500, R"({"code":"500","msg":"busy"})"}};   // delivered; the resend refused
    return quiet([&] { transfer_json_qvvr_data(id, 2, 1.0, 0.1, 1754566628692LL, 3, 0, "w"); });
  };
  const std::string shown = report("QUIET");
  for (const char* line : {"getDirectoryFilesInfo\n", "send every file\n", "send jsonContent: {\n",
                           "old file send fail (status 500)\n", "Response Code: 500\nMessage: busy\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line;
  }
  while (terminal_console_limiter().admit("FLOOD").write) {
  }
  posted.clear();
  EXPECT_EQ(report("FLOOD"), "|");
  EXPECT_EQ(posted.size(), 2u);   // the work is done all the same
  EXPECT_EQ(cached(), std::vector<std::string>{kTestFile});
  forget_terminal_lines("FLOOD");
  forget_terminal_lines("QUIET");
}

TEST_F(EventReport, NothingForEmptyOrUnsafeTerminalIds) {
  transfer_json_qvvr_data("", 1, 1, 1, 0, 1, 1, "");
  EXPECT_TRUE(posted.empty());

  answers = {{0, ""}};
  transfer_json_qvvr_data("../../escape", 1, 1, 1, 0, 1, 1, "");
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_TRUE(cached().empty());
  EXPECT_FALSE(fs::exists(fs::path(root.path()) / "escape-1-19700101080000000-1.txt"));
}

TEST_F(EventReport, CachePathThatIsAFileLosesTheReportQuietly) {
  root.write("dat/qvvr", "a file");
  answers = {{0, ""}};
  FakeConsoleSink console;
  qvvr_test();
  const std::string out = console.out();
  EXPECT_NE(out.find(" exists but is not a directory."), std::string::npos);
}

TEST_F(EventReport, PruningRemovesOneOldestFileAboveTheLimit) {
  fs::create_directories(dir());
  auto make = [&](const char* name, size_t size, time_t mtime) {
    std::ofstream(dir() / name) << std::string(size, 'x');
    utimbuf t{mtime, mtime};
    utime((dir() / name).c_str(), &t);
  };
  make("a.txt", 4, 3000);
  make("b.txt", 6, 1000);
  make("c.txt", 10, 2000);
  fs::create_directories(dir() / "sub");   // not a regular file: not counted

  checkAndRemoveOldestIfNeeded(dir().string(), 20);   // exactly at the limit
  EXPECT_EQ(cached().size(), 4u);
  checkAndRemoveOldestIfNeeded(dir().string(), 10);   // one file per call, even if still above
  EXPECT_EQ(cached(), (std::vector<std::string>{"a.txt", "c.txt", "sub"}));

  std::vector<FileInfo> files;
  getDirectoryFilesInfo(dir().string(), files);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) EXPECT_EQ(f.fileName.rfind(dir().string() + "/", 0), 0u);

  const fs::path fresh = fs::path(root.path()) / "fresh";
  checkAndRemoveOldestIfNeeded(fresh.string(), kQvvrCacheMaxBytes);
  EXPECT_TRUE(fs::is_directory(fresh));
}

TEST_F(EventReport, ConcurrentResendsPostEachCachedReportOnce) {
  fs::create_directories(dir());
  for (int i = 0; i < 20; ++i) std::ofstream(dir() / ("r" + std::to_string(i) + ".txt")) << "{\"n\":" << i << "}";
  set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                     std::string& reply) -> long {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(body);
    reply = "{}";
    return 200;
  });
  std::thread a([&] { scanAndResendOfflineFiles(dir().string() + "/"); });
  std::thread b([&] { scanAndResendOfflineFiles(dir().string() + "/"); });
  a.join();
  b.join();
  EXPECT_EQ(posted.size(), 20u);
  std::map<std::string, int> seen;
  for (const auto& p : posted) ++seen[p];
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(cached().empty());
}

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
  EXPECT_EQ(console.err().rfind("Error parsing response: ", 0), 0u);
}

}  // namespace
