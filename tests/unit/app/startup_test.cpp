/*
 * Exercises start-up helpers: invented test devices and their printout, launching
 * FRONT_PATH/bin/set_process.sh with checked arguments, the working directory's parent, thread
 * pool teardown, and open-descriptor limits. The script tests share a fixture that makes a
 * temporary FRONT_PATH and a script that writes its arguments to bin/ran beside itself. The script
 * runs in the background, so results are polled for rather than read at once. The descriptor tests
 * change this process's limit and set it back at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "app/thread_pool.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/process_script.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace fs = std::filesystem;

namespace {

// A count of zero or less yields no devices; ids are three-digit numbers ("D999" for 999), models
// alternate Y then X, and each device has a voltage and a current point whose ids append a
// two-digit point number to the device number.
TEST(TestDevices, InventedDevicesFollowTheirNumber) {
  EXPECT_TRUE(generate_test_devices(0).empty());
  EXPECT_TRUE(generate_test_devices(-3).empty());
  auto devs = generate_test_devices(2);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].device_id, "D001");
  EXPECT_EQ(devs[0].name, "Device 1");
  EXPECT_EQ(devs[0].model, "Model-Y");
  EXPECT_EQ(devs[1].device_id, "D002");
  EXPECT_EQ(devs[1].model, "Model-X");
  ASSERT_EQ(devs[0].points.size(), 2u);
  EXPECT_EQ(devs[0].points[0].point_id, "P00101");
  EXPECT_EQ(devs[0].points[0].name, "Voltage Device 1");
  EXPECT_EQ(devs[0].points[0].nCpuNo, 1);
  EXPECT_DOUBLE_EQ(devs[0].points[0].CT1, 100.0);
  EXPECT_EQ(devs[0].points[1].point_id, "P00102");
  EXPECT_EQ(devs[0].points[1].name, "Current Device 1");
  EXPECT_DOUBLE_EQ(devs[0].points[1].CT2, 15.0);
  EXPECT_EQ(devs[0].points[1].device_id, "D001");
  EXPECT_EQ(generate_test_devices(999)[998].device_id, "D999");

  FakeConsoleSink console;
  PrintDevices(devs);
  std::string out = console.out();
  EXPECT_EQ(out.rfind("==== Devices List (2) ====\nDevice ID   : D001\n", 0), 0u);
  // The second point prints with Cpu No 2, while the first point's nCpuNo is 1.
  EXPECT_NE(out.find("  Cpu No     : 2\n  PT1        : 0\n"), std::string::npos);
}

// path_ is constructed before SetUp runs and destroyed after TearDown, so the FRONT_PATH set in
// SetUp holds only for this fixture.
class ExecuteBash : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bashtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FRONT_PATH = tmpl;
    fs::create_directories(FRONT_PATH + "/bin");
    script_ = FRONT_PATH + "/bin/set_process.sh";
    std::ofstream(script_) << "#!/bin/sh\necho \"$1|$2|$3|$#\" > \"$(dirname \"$0\")/ran\"\n";
    chmod(script_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(FRONT_PATH); }
  ScopedOverride<std::string> path_{FRONT_PATH};
  // Polls up to 100 times at 20 ms, about 2 s, because the script is started in the background and
  // may not have written yet.
  std::string wait_for_output() {
    const std::string path = FRONT_PATH + "/bin/ran";
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(path);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  std::string script_;
};

TEST_F(ExecuteBash, StartsTheScriptWithItsArguments) {
  FakeConsoleSink console;
  EXPECT_TRUE(execute_bash("reset", 3, "all"));
  // The command is echoed on standard output with a trailing "&", as it is started in the
  // background.
  EXPECT_EQ(console.out(), "command:" + script_ + " reset 3 all &\n");
  EXPECT_EQ(wait_for_output(), "reset|3|all|3");
}

// Without an interpreter line or execute bit the script still runs and sees the same three
// arguments.
TEST_F(ExecuteBash, ScriptWithoutInterpreterLineOrExecuteBitRunsThroughTheShell) {
  std::ofstream(script_, std::ios::trunc) << "echo \"$1|$2|$3|$#\" > \"$(dirname \"$0\")/ran\"\n";
  chmod(script_.c_str(), 0644);
  FakeConsoleSink console;
  EXPECT_TRUE(execute_bash("add", 2, "velmora"));
  EXPECT_EQ(wait_for_output(), "add|2|velmora|3");
}

// A missing script returns false and the reason carries the system error text.
TEST_F(ExecuteBash, MissingScriptIsReportedNotStarted) {
  fs::remove(script_);
  FakeConsoleSink console;
  EXPECT_FALSE(execute_bash("reset", 3, "all"));
  const std::string err = console.err();
  EXPECT_NE(err.find("[execute_bash] cannot start " + script_ + ": No such file or directory"), std::string::npos)
      << err;
}

// A script still running after the wait counts as started; when it fails
// later, the caller hears why (it logs it), not only the console.
TEST_F(ExecuteBash, AScriptThatFailsAfterTheWaitIsReportedToTheCaller) {
  // The script outlives the 50 ms wait, so run_process_script reports ran first and its exit
  // status 4 reaches the callback later; the mutex and condition variable hand that reason back to
  // this thread.
  std::ofstream(script_, std::ios::trunc) << "sleep 0.3\nexit 4\n";
  FakeConsoleSink console;
  std::mutex mu;
  std::condition_variable cv;
  std::string late;
  const ScriptOutcome run = run_process_script("reset", 2, "all", std::chrono::milliseconds(50),
                                               [&](const std::string& why) {
                                                 std::lock_guard lk(mu);
                                                 late = why;
                                                 cv.notify_all();
                                               });
  EXPECT_TRUE(run.ran);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !late.empty(); }));
  EXPECT_EQ(late, script_ + " failed after the wait: exit status 4");
  EXPECT_NE(console.err().find("[execute_bash] " + late), std::string::npos) << console.err();
}

// Refused: a function outside the accepted set ("stop"), counts 0 and 10 while 2 and 3 pass above,
// a target with shell syntax, and an unknown target.
TEST_F(ExecuteBash, RefusesUnknownArguments) {
  struct Case {
    std::string fun;
    int num;
    std::string target;
  } cases[] = {{"stop", 1, "all"}, {"add", 0, "all"}, {"add", 10, "all"}, {"add", 1, "all; rm -rf /"},
               {"reset", 1, "quarrin"}};
  for (const auto& c : cases) {
    FakeConsoleSink console;
    EXPECT_FALSE(execute_bash(c.fun, c.num, c.target));
    EXPECT_EQ(console.out(), "") << c.target;
    EXPECT_NE(console.err().find("[execute_bash] refused"), std::string::npos);
  }
  // The 100 ms pause shows that no refused call started the script late.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(FRONT_PATH + "/bin/ran"));
}

// get_parent_directory answers from the current working directory, which this test changes for the
// whole process and then restores.
TEST(ParentDirectory, IsTheWorkingDirectorysParent) {
  char tmpl[] = "/tmp/cwdtestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string bin = std::string(tmpl) + "/bin";
  fs::create_directory(bin);
  const auto old = fs::current_path();
  fs::current_path(bin);
  EXPECT_EQ(get_parent_directory(), tmpl);
  fs::current_path(old);
  fs::remove_all(tmpl);
}

// Destroying a pool whose threads are idle must finish within 2 s; a pool of zero threads is also
// built and destroyed.
TEST(ThreadPoolTest, IdleThreadsEndWhenThePoolIsDestroyed) {
  auto start = std::chrono::steady_clock::now();
  {
    ThreadPool pool(4);
    EXPECT_EQ(pool.size(), 4u);
  }
  { ThreadPool empty(0); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace

#include <sys/resource.h>

#include "app/descriptor_limit.h"
#include "log/log_file_appender.h"

// Skipped when the hard limit is infinite or below 4096; with soft 1024, 300 * 2 + 3000 + spare
// does not fit, and after raise_descriptor_limit lifts the soft limit to the hard one it does.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOneAndTheLedgerBudgetChecked) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max < 4096) GTEST_SKIP() << "hard limit " << lim.rlim_max;
  rlimit low{1024, lim.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_FALSE(check_descriptor_budget(300, 3000));  // 300 * 2 + 3000 + spare > 1024
  FakeConsoleSink console;
  EXPECT_EQ(raise_descriptor_limit(), lim.rlim_max);
  const std::string out = console.out();
  EXPECT_EQ(out, "[main] open file limit: soft 1024 -> " + std::to_string(lim.rlim_max) + ", hard " +
                     std::to_string(lim.rlim_max) + "\n");
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_EQ(descriptors_needed(300, 3000), 300u * 2 + 3000 + kSpareDescriptors);
  EXPECT_TRUE(check_descriptor_budget(300, 3000));
  setrlimit(RLIMIT_NOFILE, &lim);
}

// The budget is the limit less the links and the spare, with at least kMinOpenLogFiles when not
// even the links fit, and RLIM_INFINITY counted as 2^20.
TEST(DescriptorLimit, LogFilesGetWhatTheLinksAndTheSpareLeave) {
  const struct {
    rlim_t limit;
    size_t links;
    size_t budget;
  } cases[] = {
      {1024, 300, 1024 - 300 - kSpareDescriptors},
      {4096, 2000, 4096 - 2000 - kSpareDescriptors},
      {200, 100, kMinOpenLogFiles},   // not even the links fit: the least budget
      {RLIM_INFINITY, 10, (size_t{1} << 20) - 10 - kSpareDescriptors},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_budget(c.limit, c.links), c.budget) << c.limit << " " << c.links;
}
