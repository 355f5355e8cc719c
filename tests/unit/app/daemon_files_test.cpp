// The files a detached velmora keeps in its installation root: the pid file,
// and console files that never grow much past their limit.
#include "app/daemon_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_root.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The claim, the pid and the release run in a child: the claim is
// process-wide state, and a lock this test process kept would outlive the
// case.
TEST(DaemonFiles, PidFileIsClaimedWrittenAndReleased) {
  TempRoot root;
  const std::string path = pid_file_path(root.path(), 2, 3);
  EXPECT_EQ(path, root.path() + "/run/velmora-2_3.pid");
  EXPECT_EXIT(
      {
        std::string line = "x";
        if (claim_pid_file(root.path(), 2, 3, &line) != PidFileClaim::kClaimed || !line.empty()) std::_Exit(1);
        if (!write_pid_file(&line)) std::_Exit(2);
        if (read_all(path) != std::to_string(getpid()) + "\n") std::_Exit(3);
        release_pid_file();
        release_pid_file();  // once more: nothing
        std::_Exit(std::filesystem::exists(path) ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// flock locks belong to the open file: a second open in another process (or
// in this one) finds the first one's lock, whatever the file says.
TEST(DaemonFiles, ASecondClaimInTheSlotNamesTheFirstAndChangesNothing) {
  TempRoot root;
  const std::string path = pid_file_path(root.path(), 1, 2);
  int to_holder[2];
  int from_holder[2];
  ASSERT_EQ(pipe(to_holder), 0);
  ASSERT_EQ(pipe(from_holder), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    std::string line;
    char c = claim_pid_file(root.path(), 1, 2, &line) == PidFileClaim::kClaimed && write_pid_file(&line) ? 'y' : 'n';
    if (write(from_holder[1], &c, 1) != 1 || read(to_holder[0], &c, 1) < 0) std::_Exit(1);
    std::_Exit(0);  // ends without release: the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(read(from_holder[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const std::string held = read_all(path);
  EXPECT_EQ(held, std::to_string(holder) + "\n");

  std::string line;
  EXPECT_EQ(claim_pid_file(root.path(), 1, 2, &line), PidFileClaim::kRunning);
  EXPECT_EQ(line, "velmora is already running as pid " + std::to_string(holder) + " (" + path + ")");
  EXPECT_EQ(read_all(path), held);
  // Another slot of the same root is free.
  std::string other;
  EXPECT_EXIT(std::_Exit(claim_pid_file(root.path(), 2, 2, &other) == PidFileClaim::kClaimed ? 0 : 1),
              ::testing::ExitedWithCode(0), "");

  // The holder ends without an orderly stop: its pid stays in the file, the
  // lock does not, and the next claim takes the file over with a line.
  ASSERT_EQ(write(to_holder[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EXIT(
      {
        std::string taken;
        if (claim_pid_file(root.path(), 1, 2, &taken) != PidFileClaim::kClaimed) std::_Exit(1);
        const std::string want = "[daemon] " + path + " names pid " + std::to_string(holder) +
                                 ", which is no longer running: taken over";
        std::_Exit(taken == want ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1]}) close(fd);
}

TEST(DaemonFiles, AClaimThatCannotOpenItsFileSaysWhy) {
  TempRoot root;
  root.write("run", "a file where the directory should be");
  std::string line;
  EXPECT_EQ(claim_pid_file(root.path(), 0, 0, &line), PidFileClaim::kFailed);
  EXPECT_EQ(line, "[daemon] cannot open " + root.path() + "/run/velmora-0_0.pid: Not a directory");
  EXPECT_FALSE(write_pid_file(&line));
  EXPECT_EQ(line, "no pid file claimed");
}

// The redirect takes this process's standard streams, so it runs in a child.
TEST(DaemonFiles, ConsoleGoesToFilesStartedAnewPastTheLimit) {
  TempRoot root;
  const std::string dir = root.path() + "/velmoraproc/processNo0/log";
  const std::string out = dir + "/console.out";
  EXPECT_EXIT(
      {
        redirect_console_to_files(dir);
        const std::string big(kConsoleFileLimit, 'x');
        std::fputs(big.c_str(), stdout);
        std::fputs("last of the first file\n", stdout);
        std::fputs("an error\n", stderr);
        std::fflush(nullptr);
        rotate_console_files();
        std::fputs("first of the new file\n", stdout);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string older = read_all(out + ".1");
  EXPECT_EQ(older.size(), kConsoleFileLimit + 23);
  EXPECT_EQ(older.substr(older.size() - 23), "last of the first file\n");
  EXPECT_EQ(read_all(out), "first of the new file\n");
  EXPECT_EQ(read_all(dir + "/console.err"), "an error\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/console.err.1"));
}

// The previous start's files keep names of their own: neither this start's
// size rotation (".1") nor anything but the next start replaces them.
TEST(DaemonFiles, EachStartKeepsThePreviousStartsFilesUnderNamesOfTheirOwn) {
  TempRoot root;
  const std::string dir = root.path() + "/velmoraproc/processNo1/log";
  root.write("velmoraproc/processNo1/log/console.out", "the end of the run before\n");
  root.write("velmoraproc/processNo1/log/console.out.1", "the older half of the run before\n");
  root.write("velmoraproc/processNo1/log/console.err", "why it ended\n");
  root.write("velmoraproc/processNo1/log/console.err.prev.1", "two runs ago\n");
  EXPECT_EXIT(
      {
        redirect_console_to_files(dir);
        const std::string big(kConsoleFileLimit, 'x');
        std::fputs(big.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(nullptr);
        rotate_console_files();
        std::fputs("this run\n", stdout);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Compared by size: a failure must not print megabytes.
  EXPECT_EQ(read_all(dir + "/console.out").size(), 9u);
  EXPECT_EQ(read_all(dir + "/console.out.1").size(), kConsoleFileLimit + 1);
  EXPECT_EQ(read_all(dir + "/console.out.prev"), "the end of the run before\n");
  EXPECT_EQ(read_all(dir + "/console.out.prev.1"), "the older half of the run before\n");
  EXPECT_EQ(read_all(dir + "/console.err"), "");
  EXPECT_EQ(read_all(dir + "/console.err.prev"), "why it ended\n");
  // The run before had no older half: one left from two runs ago goes.
  EXPECT_FALSE(std::filesystem::exists(dir + "/console.err.prev.1"));
}

}  // namespace
