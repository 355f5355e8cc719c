// The console sink, the atomic file write and the device-text conversion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/console_sink.h"
#include "core/device_text.h"
#include "support/fake_console.h"

namespace fs = std::filesystem;

TEST(ConsoleSink, LinesFromManyThreadsStayWhole) {
  FakeConsoleSink sink;
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) console_write(t % 2 ? ConsoleStream::err : ConsoleStream::out, "<" + body + ">");
    });
  }
  for (auto& th : threads) th.join();
  int lines = 0;
  for (const std::string& text : {sink.out(), sink.err()}) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      ASSERT_GE(line.size(), 3u);
      ASSERT_EQ(line.front(), '<');
      ASSERT_EQ(line.back(), '>');
      ASSERT_EQ(line.find_first_not_of(line[1], 1), line.size() - 1) << "torn line: " << line.substr(0, 80);
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(ConsoleSink, AddsTheMissingNewlineOnly) {
  FakeConsoleSink sink;
  console_line("a");
  console_line("b\n");
  console_error("two\nlines");
  EXPECT_EQ(sink.out(), "a\nb\n");
  EXPECT_EQ(sink.err(), "two\nlines\n");
}

class AtomicWrite : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic_write_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    set_atomic_write_failure_for_test(nullptr);
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  const std::string path = (dir_ / "f.txt").string();
  ASSERT_TRUE(write_file_atomically(path, "old"));
  ASSERT_TRUE(write_file_atomically(path, std::string(100000, 'x')));
  EXPECT_EQ(read(path), std::string(100000, 'x'));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, FailureKeepsTheOldFileAndSaysWhy) {
  const std::string path = (dir_ / "f.txt").string();
  ASSERT_TRUE(write_file_atomically(path, "old"));
  set_atomic_write_failure_for_test("No space left on device");
  const AtomicWriteResult r = write_file_atomically(path, "new");
  EXPECT_FALSE(r);
  EXPECT_NE(r.error.find("No space left on device"), std::string::npos);
  EXPECT_EQ(read(path), "old");

  set_atomic_write_failure_for_test(nullptr);
  const AtomicWriteResult missing = write_file_atomically((dir_ / "no" / "f.txt").string(), "x");
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos);
}

TEST(AtomicWriteTemporary, NamesTheHelpersTemporariesOnly) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {"newtrigger.xml.tmp.4711.0", true}, {"a.tmp.1.22", true},      {"newtrigger.xml", false},
      {"trigger.xml.old", false},           {"x.tmp.12", false},       {"x.tmp.12.", false},
      {"x.tmp..3", false},                  {"x.tmp.1a.2", false},     {"x.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_atomic_write_temporary(c.name), c.temporary) << c.name;
}

TEST(DeviceText, ConvertsToValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.cfg", "plain.cfg"},
      {"\xe6\xb3\xa2\xe5\xbd\xa2.cfg", "\xe6\xb3\xa2\xe5\xbd\xa2.cfg"},  // already UTF-8: kept
      {"\xb2\xa8\xd0\xce.cfg", "\xe6\xb3\xa2\xe5\xbd\xa2.cfg"},          // GBK "波形"
      {"a\xff" "b", "a\\xffb"},                                           // converts from neither
      {"end\xb2", "end\\xb2"},                                            // a lead byte cut off
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string got = device_text_to_utf8(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(is_valid_utf8(got));
  }
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}
