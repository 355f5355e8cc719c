// The files a detached velmora keeps in its installation root: the pid file,
// and console files that never grow much past their limit.
#include "app/daemon_files.h"

#include <gtest/gtest.h>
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

TEST(DaemonFiles, PidFileNamesIndexAndCount) {
  TempRoot root;
  write_pid_file(root.path(), 2, 3);
  EXPECT_EQ(read_all(root.path() + "/run/velmora-2_3.pid"), std::to_string(getpid()) + "\n");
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

TEST(DaemonFiles, EachStartBeginsNewConsoleFilesAndKeepsThePreviousOnes) {
  TempRoot root;
  const std::string dir = root.path() + "/velmoraproc/processNo1/log";
  root.write("velmoraproc/processNo1/log/console.out", "the run before\n");
  root.write("velmoraproc/processNo1/log/console.err", "its last error\n");
  EXPECT_EXIT(
      {
        redirect_console_to_files(dir);
        std::fputs("this run\n", stdout);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(dir + "/console.out"), "this run\n");
  EXPECT_EQ(read_all(dir + "/console.out.1"), "the run before\n");
  EXPECT_EQ(read_all(dir + "/console.err"), "");
  EXPECT_EQ(read_all(dir + "/console.err.1"), "its last error\n");
}

}  // namespace
