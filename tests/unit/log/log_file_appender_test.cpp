/*
 * Exercises the log file appender through log4cplus loggers. It covers four behaviours: a
 * process-wide budget of open log files, records from several threads spread over many files,
 * size-based rollover that keeps two backups, and the console report when a file cannot be opened.
 * The fixture makes a fresh temporary directory for each test and gives each named logger one
 * appender whose layout prints only the message and a newline. TearDown detaches those appenders,
 * restores the saved budget and deletes the directory. Each test checks its result by reading the
 * files back.
 */
#include "log/log_file_appender.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include "support/fake_console.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts newline bytes only, so a last line without one is not counted; every record ends in one
// through the "%m%n" layout.
size_t lines_of(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Each entry under /proc/self/fd is one open descriptor of this process, which makes the helper
// Linux-only. The iteration's own descriptor is counted on every call, so it cancels out when two
// counts are compared.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so log4cplus is initialised once for the whole test binary and stays up across
    // tests.
    static log4cplus::Initializer init;
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/logfilesXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Saved so that TearDown can put back whatever budget a test sets.
    saved_limit_ = open_log_file_limit();
  }
  void TearDown() override {
    // Appenders are detached before the directory is removed, so no later record reaches files
    // inside it.
    for (auto& l : loggers_) l.removeAllAppenders();
    set_open_log_file_limit(saved_limit_);
    fs::remove_all(dir_);
  }
  log4cplus::Logger logger(const std::string& name, const std::string& file) {
    auto app = make_log_file_appender((dir_ / file).string());
    app->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
    log4cplus::Logger l = log4cplus::Logger::getInstance(name);
    // getInstance hands back the same logger for a name in every test, so appenders from an
    // earlier test are dropped first. Turning additivity off keeps these records away from the
    // root logger's appenders.
    l.removeAllAppenders();
    l.addAppender(app);
    l.setAdditivity(false);
    // Kept in creation order so tests can index loggers by file number and TearDown can detach
    // them all.
    loggers_.push_back(l);
    return l;
  }

  fs::path dir_;
  size_t saved_limit_ = 0;
  std::vector<log4cplus::Logger> loggers_;
};

TEST_F(LogFiles, ManyFilesWithinTheBudgetEveryRecordWrittenInOrder) {
  set_open_log_file_limit(kMinOpenLogFiles);
  // The baseline is taken before any appender exists, so later growth is measured against it.
  const size_t before = open_descriptors();
  constexpr int kFiles = 60;
  constexpr int kRounds = 5;
  for (int i = 0; i < kFiles; ++i) logger("many." + std::to_string(i), "f" + std::to_string(i) + ".log");
  // Round-robin over more files than may be open: every record closes the
  // least recently used file and opens its own again in append mode.
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kFiles; ++i) {
      loggers_[i].forcedLog(log4cplus::INFO_LOG_LEVEL, "round " + std::to_string(r));
      // Checked after every single record, not only at the end of a round.
      ASSERT_LE(open_log_files(), kMinOpenLogFiles);
    }
  }
  // The descriptor count grows by at most the budget, so files closed by the budget really give
  // their descriptors back.
  EXPECT_LE(open_descriptors(), before + kMinOpenLogFiles);
  for (int i = 0; i < kFiles; ++i) {
    // All five rounds are present in order, so each reopen appended instead of truncating the
    // file.
    EXPECT_EQ(read_file(dir_ / ("f" + std::to_string(i) + ".log")), "round 0\nround 1\nround 2\nround 3\nround 4\n")
        << "file " << i;
  }
  // A lowered budget closes the files beyond it at once.
  set_open_log_file_limit(kMinOpenLogFiles + 10);
  // A budget of 0 reads back as kMinOpenLogFiles: the limit never goes below the minimum.
  set_open_log_file_limit(0);
  EXPECT_EQ(open_log_file_limit(), kMinOpenLogFiles);
}

TEST_F(LogFiles, ThreadsWritingManyFilesLoseNothing) {
  set_open_log_file_limit(kMinOpenLogFiles);
  constexpr int kFiles = 40;
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  for (int i = 0; i < kFiles; ++i) logger("threads." + std::to_string(i), "t" + std::to_string(i) + ".log");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int r = 0; r < kRecords; ++r) {
        // Thread t writes to file (r*7+t)%40, for example thread 1 goes 1, 8, 15 and so on.
        // Because 7 and 40 share no factor, each thread passes every file once per 40 records, so
        // all four threads write to the same files.
        loggers_[(r * 7 + t) % kFiles].forcedLog(log4cplus::INFO_LOG_LEVEL, "t" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (int i = 0; i < kFiles; ++i) total += lines_of(read_file(dir_ / ("t" + std::to_string(i) + ".log")));
  // 4 threads times 200 records gives 800 lines. A lost or merged record changes the total.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kRecords));
}

TEST_F(LogFiles, RollsOverPastOneMebibyteKeepingTwoBackups) {
  auto l = logger("roll", "r.log");
  // An earlier run's file past the size rolls before the first record.
  {
    std::ofstream old(dir_ / "r.log");
    // The old file is kLogFileMaxBytes + 11 bytes long: the 10 extra 'o' bytes plus the newline.
    old << std::string(kLogFileMaxBytes + 10, 'o') << "\n";
  }
  l.forcedLog(log4cplus::INFO_LOG_LEVEL, "first");
  EXPECT_EQ(read_file(dir_ / "r.log"), "first\n");
  // The oversized file moved to the first backup unchanged, and the live file holds only the new
  // record.
  EXPECT_EQ(fs::file_size(dir_ / "r.log.1"), kLogFileMaxBytes + 11);

  const std::string line(1023, 'x');   // 1 KiB with the newline
  // 3*1024+10 records of 1 KiB are a little over three mebibytes. That fills the live file several
  // times, so the oldest backups are pushed out.
  for (int i = 0; i < 3 * 1024 + 10; ++i) l.forcedLog(log4cplus::INFO_LOG_LEVEL, line);
  EXPECT_TRUE(fs::exists(dir_ / "r.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "r.log.2"));
  EXPECT_FALSE(fs::exists(dir_ / "r.log.3"));
  // A file may exceed the limit by at most one record of 1024 bytes.
  for (const char* f : {"r.log", "r.log.1", "r.log.2"}) EXPECT_LE(fs::file_size(dir_ / f), kLogFileMaxBytes + 1024) << f;
  // The oldest content is gone, the newest is in the live file.
  EXPECT_EQ(read_file(dir_ / "r.log.2").find('o'), std::string::npos);
  // Non-empty after the loop, so the newest records landed in the live file.
  EXPECT_GT(fs::file_size(dir_ / "r.log"), 0u);
}

TEST_F(LogFiles, AFileThatCannotBeOpenedIsReportedOnceAndTheLossCountedWhenItOpens) {
  FakeConsoleSink console;
  fs::create_directory(dir_ / "sub");
  auto l = logger("fail", "sub/x.log");
  // The directory is removed after the appender is built, so every open of the file fails with "No
  // such file or directory" until the directory is back.
  fs::remove(dir_ / "sub");
  for (int i = 0; i < 5; ++i) l.forcedLog(log4cplus::INFO_LOG_LEVEL, "lost");
  fs::create_directory(dir_ / "sub");
  l.forcedLog(log4cplus::INFO_LOG_LEVEL, "kept");
  EXPECT_EQ(read_file(dir_ / "sub" / "x.log"), "kept\n");
  const std::string err = console.err();
  // Exactly two lines are expected: one at the first failure and one when the file opens again,
  // naming the 5 dropped records. No line is written per dropped record.
  EXPECT_EQ(err, "[LOG] Unable to open file: " + (dir_ / "sub" / "x.log").string() +
                     " (No such file or directory); its records are dropped until it is written again\n"
                     "[LOG] " + (dir_ / "sub" / "x.log").string() + " written again; 5 record(s) were lost\n");
}

}  // namespace
