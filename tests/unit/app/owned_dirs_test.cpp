// Directories a program owns: made at start; a pass over one that cannot be
// opened runs at most once a minute.
#include "app/owned_dirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

class ManualClock : public Clock {
 public:
  std::uint64_t monotonic_ms() override { return now_ms; }
  std::uint64_t now_ms = 5'000'000;
};

TEST(OwnedDirectories, MadeUnderTheRootAndAFailureIsOneLine) {
  TempRoot root;
  FakeConsoleSink console;
  root.write("data", "a file where a directory belongs");
  create_owned_directories({"etc/ledgerupdate", "dat/ledger", "data/comtrade_bak"});
  EXPECT_TRUE(fs::is_directory(root.path() + "/etc/ledgerupdate"));
  EXPECT_TRUE(fs::is_directory(root.path() + "/dat/ledger"));
  EXPECT_EQ(console.out(), "");
  const std::string err = console.err();
  EXPECT_EQ(err.rfind("[startup] cannot create directory " + root.path() + "/data/comtrade_bak: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(OwnedDirectories, PassOverAnUnopenableDirectoryRunsOnceAMinute) {
  TempRoot root;
  ManualClock clock;
  ScopedClock scoped(clock);
  root.write("etc", "a file: etc/recall cannot be opened");
  int runs = 0;
  std::string dir = root.path() + "/etc/recall";
  const auto pass = while_directory_opens([&] { return dir; }, [&] { ++runs; });

  const struct {
    std::uint64_t advance_ms;
    int runs;  // after this step
  } steps[] = {{0, 1}, {100, 1}, {30'000, 1}, {29'899, 1}, {1, 2}, {100, 2}, {60'000, 3}};
  for (const auto& step : steps) {
    clock.now_ms += step.advance_ms;
    pass();
    EXPECT_EQ(runs, step.runs) << "after " << step.advance_ms << " ms";
  }

  // Once the directory is there, the pass runs every time.
  fs::remove(root.path() + "/etc");
  fs::create_directories(dir);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(runs, 6);
  // Gone again: once, then a minute's quiet.
  fs::remove(dir);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(runs, 7);
  EXPECT_FALSE(fs::exists(dir));  // not made again behind the operator's back
}

}  // namespace
