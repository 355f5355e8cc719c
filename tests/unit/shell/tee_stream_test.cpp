/*
 * Tests TeeStreamBuf, which passes every byte to the streambuf given to init and, by its log level
 * and the three process-wide redirect switches, copies whole lines into errorList, warnList or
 * normalList. Bytes gather until a newline, a flush or the pending bound, then go in as one entry.
 * Each CaptureList keeps its newest lines and reports how many it dropped. install_console_capture
 * and remove_console_capture put the global tees under the standard streams and take them out
 * again, counting each user.
 */
#include "shell/tee_stream.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/console_sink.h"

namespace {

// Takes entries until take returns false on an empty list; the dropped count that each take
// reports is ignored here.
std::vector<std::string> drain(CaptureList& list) {
  std::vector<std::string> out;
  std::string line;
  uint64_t dropped = 0;
  while (list.take(line, dropped)) out.push_back(line);
  return out;
}

class TeeTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // The switches and lists are globals shared by every test, so each test starts and ends with all
  // capture off and all lists empty; the switches go off before the lists are cleared.
  static void reset() {
    redirectErrorOutput(false);
    redirectWarnOutput(false);
    redirectNormalOutput(false);
    errorList.clear();
    warnList.clear();
    normalList.clear();
  }
};

// Which list a line written through each tee lands in, by the switches.
TEST_F(TeeTest, LinesGoToTheFirstEnabledListOfTheirLevel) {
  struct Case {
    LogLevel tee;
    bool err, warn, normal;
    const char* list;  // "ERROR", "WARN", "NORMAL" or "" (not captured)
  };
  // Read from the table: an error line with all three switches on lands in NORMAL, with only error
  // and warn on in WARN, and with the error switch off nowhere; a warn line needs the warn switch
  // and a normal line the normal one.
  const std::vector<Case> cases = {
      {LOGNORMAL, false, false, true, "NORMAL"}, {LOGNORMAL, true, true, false, ""},
      {LOGERROR, true, false, false, "ERROR"},   {LOGERROR, true, true, false, "WARN"},
      {LOGERROR, true, true, true, "NORMAL"},    {LOGERROR, false, true, true, ""},
      {LOGWARN, true, false, false, ""},         {LOGWARN, false, true, false, "WARN"},
      {LOGWARN, true, true, true, "NORMAL"},
  };
  for (const auto& c : cases) {
    reset();
    std::stringbuf sink;
    TeeStreamBuf tee;
    tee.init(&sink, c.tee);
    redirectErrorOutput(c.err);
    redirectWarnOutput(c.warn);
    redirectNormalOutput(c.normal);
    std::ostream os(&tee);
    os << "abc\n";
    EXPECT_EQ(sink.str(), "abc\n");  // always reaches its own destination
    // Every list is drained, so a line in the wrong list fails both the list that should have it
    // and the one that got it.
    std::map<std::string, std::vector<std::string>> got = {
        {"ERROR", drain(errorList)}, {"WARN", drain(warnList)}, {"NORMAL", drain(normalList)}};
    for (const auto& [name, lines] : got) {
      const bool here = name == c.list;
      EXPECT_EQ(lines, here ? std::vector<std::string>{"abc\n"} : std::vector<std::string>{})
          << "tee " << c.tee << " switches " << c.err << c.warn << c.normal << " list " << name;
    }
  }
}

TEST_F(TeeTest, PartialLinesFlushOnSyncAndSurviveSwitchingOffAndOn) {
  std::stringbuf sink;
  TeeStreamBuf tee;
  tee.init(&sink, LOGNORMAL);
  std::ostream os(&tee);
  os << "before capture\n";
  redirectNormalOutput(true);
  // "part" waits in the tee while capture is on. Switching off keeps it pending but does not add "
  // unseen\n", so after switching back on the flush pushes "part-rest" as one entry without a
  // newline.
  os << "part";
  redirectNormalOutput(false);
  os << " unseen\n";
  redirectNormalOutput(true);
  os << "-rest" << std::flush;
  os << "x\n";
  EXPECT_EQ(drain(normalList), (std::vector<std::string>{"part-rest", "x\n"}));
  // The destination gets every byte whatever the switches are.
  EXPECT_EQ(sink.str(), "before capture\npart unseen\n-restx\n");
}

TEST_F(TeeTest, ListKeepsTheNewestLinesAndCountsTheDropped) {
  // With room for three, pushing l0 to l4 drops l0 and l1; the first take reports those 2, the
  // next reports 0, and only l4 is left.
  CaptureList list(3);
  for (int i = 0; i < 5; ++i) list.push("l" + std::to_string(i));
  std::string line;
  uint64_t dropped = 0;
  ASSERT_TRUE(list.take(line, dropped));
  EXPECT_EQ(line, "l2");
  EXPECT_EQ(dropped, 2u);
  ASSERT_TRUE(list.take(line, dropped));
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(TeeTest, GlobalListsAreBounded) {
  std::stringbuf sink;
  TeeStreamBuf tee;
  tee.init(&sink, LOGNORMAL);
  redirectNormalOutput(true);
  std::ostream os(&tee);
  for (size_t i = 0; i < CaptureList::kMaxLines + 10; ++i) os << i << '\n';
  EXPECT_EQ(normalList.size(), CaptureList::kMaxLines);
  std::string first;
  uint64_t dropped = 0;
  ASSERT_TRUE(normalList.take(first, dropped));
  EXPECT_EQ(first, "10\n");
  EXPECT_EQ(dropped, 10u);
}

TEST_F(TeeTest, EndlessLineIsCutAtThePendingBound) {
  std::stringbuf sink;
  TeeStreamBuf tee;
  tee.init(&sink, LOGNORMAL);
  redirectNormalOutput(true);
  std::ostream os(&tee);
  // No newline ever comes, so each kMaxPending bytes is cut into one entry, which gives two, while
  // the last 5 bytes stay pending.
  os << std::string(TeeStreamBuf::kMaxPending * 2 + 5, 'y');
  EXPECT_EQ(normalList.size(), 2u);
}

// Writers on several threads share one tee (each with its own stream, as
// std::cout is shared in the process): no line is torn or lost.
TEST_F(TeeTest, ConcurrentWritersKeepWholeLines) {
  std::stringbuf sink;
  TeeStreamBuf tee;
  tee.init(&sink, LOGNORMAL);
  redirectNormalOutput(true);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tee, t] {
      std::ostream os(&tee);
      // Each line goes in as one insertion, so an entry that holds two lines or part of one shows
      // that the tee mixed writers.
      for (int i = 0; i < kLines; ++i) os << ("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  // Switching while writing must be harmless.
  for (int i = 0; i < 100; ++i) {
    // Toggling the warn switch must not move normal lines: every one of the 8 × 500 lines is
    // expected in normalList.
    redirectWarnOutput(i % 2 == 0);
    std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  redirectWarnOutput(false);
  const auto lines = drain(normalList);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind("thread ", 0), 0u) << l;
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(l.find('\n'), l.size() - 1) << l;
  }
  // The captured bytes add up to the destination's size, so no line reached only one side.
  EXPECT_EQ(sink.str().size(), [&] {
    size_t n = 0;
    for (const auto& l : lines) n += l.size();
    return n;
  }());
}

TEST_F(TeeTest, InstalledTeesCaptureTheRealStreamsUntilRemoved) {
  std::streambuf* own_cout = std::cout.rdbuf();
  std::streambuf* own_clog = std::clog.rdbuf();
  install_console_capture();
  EXPECT_EQ(std::cout.rdbuf(), &g_normalTeeBuf);
  EXPECT_EQ(std::cerr.rdbuf(), &g_errorTeeBuf);
  // Installs are counted: the first remove leaves the tees in place, and only the second restores
  // the streams' own buffers.
  install_console_capture();  // a second user
  redirectNormalOutput(true);
  std::cout << "to the console and the list" << std::endl;
  redirectNormalOutput(false);
  redirectErrorOutput(true);
  std::cerr << "err " << 1 << "\n";  // unitbuf: each insertion its own entry
  // With the warn switch off, nothing written to clog is captured.
  std::clog << "warn not captured\n" << std::flush;
  remove_console_capture();
  EXPECT_EQ(std::cout.rdbuf(), &g_normalTeeBuf);
  remove_console_capture();
  EXPECT_EQ(std::cout.rdbuf(), own_cout);
  EXPECT_EQ(std::clog.rdbuf(), own_clog);
  EXPECT_EQ(drain(normalList), std::vector<std::string>{"to the console and the list\n"});
  EXPECT_EQ(drain(errorList), (std::vector<std::string>{"err ", "1", "\n"}));
  EXPECT_TRUE(drain(warnList).empty());
}

// The console sink's buffered lines reach the streams in blocks, through the
// tees, and are captured as whole lines.
TEST_F(TeeTest, BufferedConsoleLinesAreCapturedWhole) {
  install_console_capture();
  redirectErrorOutput(true);  // as "LOG=" switches them
  redirectWarnOutput(true);
  redirectNormalOutput(true);
  // Between start_buffering and stop_buffering the sink holds its lines and writes them as blocks;
  // the tees still split them at each newline, so "two\nlines" becomes two entries.
  real_console_sink().start_buffering();
  console_line("buffered line");
  console_error("buffered error");
  console_line("two\nlines");
  real_console_sink().stop_buffering();
  redirectErrorOutput(false);
  redirectWarnOutput(false);
  redirectNormalOutput(false);
  remove_console_capture();
  // The error line ends up in normalList because all three switches are on, as in the case table.
  EXPECT_EQ(drain(normalList), (std::vector<std::string>{"buffered line\n", "buffered error\n", "two\n", "lines\n"}));
}

// A flush the stream's own buffer cannot make (a full disk) fails through
// the tee as well: otherwise the console sink would never hear of it and
// the lines lost would go untold.
TEST_F(TeeTest, AFlushThatFailsBelowFailsThroughTheTee) {
  struct FullDisk : std::stringbuf {
    bool full = true;
    // sync fails while full; the tee passes the failure up, so flush sets badbit on the stream.
    int sync() override { return full ? -1 : 0; }
  } disk;
  TeeStreamBuf tee;
  tee.init(&disk, LOGNORMAL);
  std::ostream os(&tee);
  os << "line\n" << std::flush;
  EXPECT_TRUE(os.bad());
  // After the state is cleared and the disk freed, the same tee flushes again, and both lines have
  // reached the disk.
  os.clear();
  disk.full = false;
  os << "again\n" << std::flush;
  EXPECT_TRUE(os.good());
  EXPECT_EQ(disk.str(), "line\nagain\n");
}

}  // namespace
