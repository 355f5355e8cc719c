/*
 * Tests the logging layer above the file appender. It checks how log texts are formatted and cut,
 * and the registry that builds one logger per terminal and per monitoring point under the log
 * root. It also checks which records are shipped as JSON to the diagnostic lane of the send queue,
 * the per-window flood limits for loggers and for terminal console lines, the debug switch and
 * debug-upload table, and recursive directory creation. The LoggerRegistry fixture points the
 * process globals at a fresh temporary directory, keeps them in ScopedOverride members and drains
 * the queue before and after each test. That way each test sees only the records it shipped.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "log/debug_upload.h"
#include "log/log.h"
#include "log/send_appender.h"
#include "log/terminal_lines.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

// AddressSanitizer as gcc says it and as clang does.
#if defined(__SANITIZE_ADDRESS__)
#define LOG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set only for AddressSanitizer builds; one test below skips itself when it is defined.
#define LOG_TEST_ASAN 1
#endif
#endif

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one byte past each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The shipped log records waiting to be sent (their lane of the send queue).
std::vector<queue_data_t> take_queue() {
  // The queue's mutex is held for the whole drain and clear.
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  std::vector<queue_data_t> items;
  queue_data_t item;
  while (send_backlog.take_queued(item, SendLane::diagnostic)) items.push_back(std::move(item));
  send_backlog.clear();
  return items;
}

TEST(FormatLogMsg, PrefixesLocalTimeAndCutsOnWholeCharacters) {
  char buf[256];
  // The return value is 4, the length of the message text alone without the time prefix.
  int n = format_log_msg(buf, sizeof(buf), "x=%d", 42);
  EXPECT_EQ(n, 4);
  // 24 bytes in all: the 20-byte prefix plus "x=42". The prefix has a dash at index 4 and ends
  // with a space at index 19.
  ASSERT_EQ(std::strlen(buf), 24u);
  EXPECT_EQ(buf[4], '-');
  EXPECT_EQ(buf[19], ' ');
  EXPECT_STREQ(buf + 20, "x=42");

  // 235 bytes fit behind the 20-byte prefix. 234 ASCII bytes, then a
  // three-byte character that no longer fits whole.
  std::string text(234, 'a');
  text += "中文";
  // The 256-byte buffer holds 255 characters, and 235 of them remain after the prefix. 234 'a'
  // bytes plus the three-byte character would need 237, so the character is dropped whole rather
  // than split, leaving 254 bytes.
  format_log_msg(buf, sizeof(buf), "%s", text.c_str());
  EXPECT_EQ(std::strlen(buf), 20u + 234u);
  EXPECT_EQ(std::string(buf + 20), std::string(234, 'a'));

  std::string ascii(400, 'b');
  // Like snprintf, the return value is the untruncated length of 400, while the buffer holds 255
  // characters.
  n = format_log_msg(buf, sizeof(buf), "%s", ascii.c_str());
  EXPECT_EQ(n, 400);
  EXPECT_EQ(std::strlen(buf), 255u);
}

std::vector<std::pair<std::string, std::string>> g_written;
// Stands in for the writer callback and records each key and text it is handed.
void record_written(const char* key, const char* text) { g_written.emplace_back(key, text); }

// The one format-then-log helper: the text as format_log_msg makes it, cut
// within the buffer size the caller names, handed to the writer with its key.
TEST(LogFormat, FormatsCutsWithinItsBufferAndHandsTheTextOver) {
  g_written.clear();
  const std::string long_text(3000, 'u');
  // The first "%s" receives an empty string, so it adds nothing between the surrounding
  // characters.
  log_format(record_written, "process", kLogTextBytes, "【WARN】前置的%s%d号进程 %s", "", 3, "ok");
  log_format(record_written, "terminal.T1.DATA", kLogTextBytes, "%s", long_text.c_str());
  log_format(record_written, "process", 2048, "%s", long_text.c_str());
  ASSERT_EQ(g_written.size(), 3u);
  char want[kLogTextBytes];
  format_log_msg(want, sizeof want, "【WARN】前置的%s%d号进程 %s", "", 3, "ok");
  EXPECT_EQ(g_written[0], (std::pair<std::string, std::string>{"process", want}));
  // Index 19 is the prefix's trailing space, so the message must follow the prefix directly.
  EXPECT_EQ(g_written[0].second.substr(19), " 【WARN】前置的3号进程 ok");
  EXPECT_EQ(g_written[1].first, "terminal.T1.DATA");
  // One byte of the kLogTextBytes buffer is kept for the terminator.
  EXPECT_EQ(g_written[1].second.size(), kLogTextBytes - 1);
  EXPECT_EQ(g_written[2].second.size(), 2047u);
  // With a 2048-byte buffer, the 2047 characters are the 20-byte prefix plus 2027 'u' bytes.
  EXPECT_EQ(g_written[2].second.substr(20), std::string(2027, 'u'));
}

class LoggerRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FRONT_PATH = tmpl;
    // The log root below FRONT_PATH follows from these globals, as root() reads it from
    // log_root().
    subdir = "velmoraproc";
    g_front_seg_index = 1;
    FRONT_INST = "F1";
    G_LOG_TOPIC = "LOGTOPIC";
    terminal_devlist.clear();
    take_queue();
  }
  void TearDown() override {
    // Loggers are removed terminal by terminal so the registry holds none that point into the
    // deleted directory.
    for (const auto& dev : terminal_devlist) remove_loggers_by_terminal_id(dev.terminal_id);
    terminal_devlist.clear();
    take_queue();
    fs::remove_all(FRONT_PATH);
  }
  // The monitoring-point record: its id names the point's file, its sequence number is used in log
  // keys, and its name is derived from the id.
  static ledger_monitor point(const std::string& id, const std::string& seq) {
    ledger_monitor m;
    m.monitor_id = id;
    m.logical_device_seq = seq;
    m.monitor_name = "name-" + id;
    return m;
  }
  static terminal_dev terminal(const std::string& id, const std::string& addr, std::vector<ledger_monitor> points) {
    terminal_dev t;
    t.terminal_id = id;
    t.addr_str = addr;
    t.line = std::move(points);
    return t;
  }
  fs::path root() const { return log_root(); }

  ScopedOverride<std::string> path_{FRONT_PATH};
  ScopedOverride<std::string> subdir_{subdir};
  ScopedOverride<int> index_{g_front_seg_index};
  ScopedOverride<std::string> inst_{FRONT_INST};
  ScopedOverride<std::string> log_topic_{G_LOG_TOPIC};
  ScopedOverride<std::vector<terminal_dev>> ledger_{terminal_devlist};
};

TEST_F(LoggerRegistry, FilesFollowAddressAndPointPosition) {
  // T1 has no address, so its files go under "unknown". T2 and T3 share one address directory. A
  // point's directory is "monitorN" by its position in the list, counted from 0. The point with an
  // empty id gets no directory, but it still takes position 1, which puts M3 in monitor2.
  terminal_devlist = {terminal("T1", "", {point("M1", "1"), point("", "2"), point("M3", "3")}),
                      terminal("T2", "00-B7-8D-A8-00-D6", {}), terminal("T3", "00-B7-8D-A8-00-D6", {})};
  FakeConsoleSink console;
  init_loggers();

  EXPECT_TRUE(fs::exists(root() / "unknown" / "T1.log"));
  EXPECT_TRUE(fs::exists(root() / "unknown" / "monitor0" / "M1.log"));
  EXPECT_FALSE(fs::exists(root() / "unknown" / "monitor1"));
  EXPECT_TRUE(fs::exists(root() / "unknown" / "monitor2" / "M3.log"));
  EXPECT_TRUE(fs::exists(root() / "00-B7-8D-A8-00-D6" / "T2.log"));
  EXPECT_TRUE(fs::exists(root() / "00-B7-8D-A8-00-D6" / "T3.log"));

  // Terminal keys read "terminal.<id>.<type>". Point keys read "monitor.<id>.<sequence>.<type>":
  // here sequence 3 reaches M3 in monitor2.
  log_error("terminal.T1.COM", "com line");
  log_info("monitor.T1.3.DATA", "point line");
  const std::string t1_log = read_file(root() / "unknown" / "T1.log");
  // The terminal's initialisation line is written at WARN under the DATA key.
  EXPECT_NE(t1_log.find("[WARN] [terminal.T1.DATA] "), std::string::npos);
  EXPECT_NE(t1_log.find("终端id:T1终端级日志初始化完毕\n"), std::string::npos);
  EXPECT_NE(t1_log.find("[ERROR] [terminal.T1.COM] com line\n"), std::string::npos);
  const std::string m3_log = read_file(root() / "unknown" / "monitor2" / "M3.log");
  EXPECT_NE(m3_log.find("[INFO] [monitor.T1.3.DATA] point line\n"), std::string::npos);
  EXPECT_NE(m3_log.find("监测点:name-M3 - id:3监测点级日志初始化完毕"), std::string::npos);
}

TEST_F(LoggerRegistry, RemovedAndUnknownKeysWriteNothing) {
  terminal_devlist = {terminal("T1", "A1", {point("M1", "1")})};
  FakeConsoleSink console;
  init_loggers();
  remove_loggers_by_terminal_id("T1");
  std::string out = console.out();
  EXPECT_NE(out.find("[LOG] Logger for terminal_id=T1 removed.\n"), std::string::npos);
  // Drains what initialisation and removal shipped, so the emptiness check below sees only the
  // writes after removal.
  take_queue();

  const auto before_t = fs::file_size(root() / "A1" / "T1.log");
  const auto before_m = fs::file_size(root() / "A1" / "monitor0" / "M1.log");
  log_warn("terminal.T1.COM", "after removal");
  log_warn("monitor.T1.1.DATA", "after removal");
  // Sequence 9 never had a logger, so this write finds none.
  log_warn("monitor.T1.9.DATA", "never created");
  EXPECT_EQ(fs::file_size(root() / "A1" / "T1.log"), before_t);
  EXPECT_EQ(fs::file_size(root() / "A1" / "monitor0" / "M1.log"), before_m);
  EXPECT_TRUE(take_queue().empty());
}

TEST_F(LoggerRegistry, ByDevIdCreatesOnlyMissingLoggers) {
  terminal_devlist = {terminal("T1", "A1", {point("M1", "1")})};
  FakeConsoleSink console;
  init_loggers();
  terminal_devlist[0].line.push_back(point("M2", "2"));
  // Only the new point gets a logger, so each existing file still holds exactly one initialisation
  // line.
  init_loggers_bydevid("T1");
  EXPECT_EQ(count_of(read_file(root() / "A1" / "T1.log"), "终端级日志初始化完毕"), 1u);
  EXPECT_EQ(count_of(read_file(root() / "A1" / "monitor0" / "M1.log"), "监测点级日志初始化完毕"), 1u);
  EXPECT_TRUE(fs::exists(root() / "A1" / "monitor1" / "M2.log"));
}

TEST_F(LoggerRegistry, DuplicateIdsNeverWriteARecordTwice) {
  // The same terminal listed twice must leave one logger attached, otherwise the record below
  // would be written and shipped twice.
  terminal_devlist = {terminal("T1", "A1", {}), terminal("T1", "A1", {})};
  FakeConsoleSink console;
  init_loggers();
  take_queue();
  log_warn("terminal.T1.COM", "once only");
  EXPECT_EQ(count_of(read_file(root() / "A1" / "T1.log"), "once only"), 1u);
  EXPECT_EQ(take_queue().size(), 1u);
}

TEST_F(LoggerRegistry, UnsafeIdsAreRefusedUnsafeAddressesFallBackToUnknown) {
  terminal_dev bad_id;
  // An id of ".." is refused outright, and so is the point id "x/y" further down: two refusals.
  bad_id.terminal_id = "..";
  terminal_dev bad_addr;
  bad_addr.terminal_id = "T2";
  // An address that climbs out of the root takes the "unknown" fallback instead of creating a
  // directory outside it.
  bad_addr.addr_str = "../../etc";
  terminal_dev bad_point;
  bad_point.terminal_id = "T3";
  bad_point.addr_str = "A3";
  bad_point.line = {point("x/y", "1")};
  // The ledger's text for a missing address.
  terminal_dev no_addr;
  no_addr.terminal_id = "T4";
  // "N/A" contains a slash, so it cannot be a directory name either and also falls back to
  // "unknown".
  no_addr.addr_str = "N/A";
  no_addr.line = {point("M4", "1")};
  terminal_devlist = {bad_id, bad_addr, bad_point, no_addr};
  FakeConsoleSink console;
  init_loggers();
  std::string err = console.err();
  EXPECT_EQ(count_of(err, "refused"), 2u) << err;
  // An address that is no directory name takes the fallback of an empty one,
  // with one line: the terminal still logs.
  EXPECT_EQ(count_of(err, "its logs go to \"unknown\""), 2u) << err;
  EXPECT_TRUE(fs::exists(root() / "unknown" / "T2.log"));
  EXPECT_TRUE(fs::exists(root() / "unknown" / "T4.log"));
  EXPECT_TRUE(fs::exists(root() / "unknown" / "monitor0" / "M4.log"));
  log_warn("monitor.T4.1.DATA", "warned");
  EXPECT_NE(read_file(root() / "unknown" / "monitor0" / "M4.log").find("warned"), std::string::npos);
  // Nothing was created outside the root by the traversal address.
  EXPECT_FALSE(fs::exists(fs::path(FRONT_PATH) / "etc"));
  EXPECT_TRUE(fs::exists(root() / "A3" / "T3.log"));
  // The refused point gets no directory, while its terminal still logs under its own address.
  EXPECT_FALSE(fs::exists(root() / "A3" / "monitor0"));
}

TEST_F(LoggerRegistry, FileThatCannotBeOpenedIsReportedOnceNotPerRecord) {
#if defined(LOG_TEST_ASAN)
  // log4cplus's appender reports the failed open while it is being built,
  // which the sanitizer build's vptr check stops as undefined behaviour in
  // the library's own header.
  GTEST_SKIP() << "log4cplus open-failure path is not sanitizer-clean";
#endif
  terminal_devlist = {terminal("T1", "A1", {point("M1", "1")})};
  // The open failure goes through the console sink; whatever the library
  // itself says on the process's stderr is captured at the descriptor too.
  FakeConsoleSink console;
  // Captures output written to the stderr descriptor itself, beside what goes through the console
  // sink.
  testing::internal::CaptureStderr();
  // No descriptor left for the log files: the soft limit is lowered to
  // just above the descriptors in use, and the rest taken.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open returns the lowest free descriptor. The soft limit is set 8 above it, and the loop below
  // opens /dev/null until open fails, leaving no descriptor free below the limit.
  int top = open("/dev/null", O_RDONLY);
  ASSERT_GE(top, 0);
  rlimit low{static_cast<rlim_t>(top) + 8, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers{top};
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  // Loggers are built while no descriptor can be opened.
  init_loggers();
  for (int i = 0; i < 20; ++i) {
    log_warn("terminal.T1.DATA", "lost record");
    log_warn("monitor.T1.1.DATA", "lost record");
  }
  // The descriptors and the limit are given back before any output is read or any file is checked.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  const std::string err = testing::internal::GetCapturedStderr() + console.err();
  // Reported once each, although each file was written 20 times.
  EXPECT_EQ(count_of(err, "Unable to open file: " + (root() / "A1" / "T1.log").string()), 1u) << err;
  EXPECT_EQ(count_of(err, "Unable to open file: " + (root() / "A1" / "monitor0" / "M1.log").string()), 1u) << err;
  // At most four lines in all across the captured stderr and the console sink.
  EXPECT_LE(count_of(err, "\n"), 4u) << err;
  take_queue();
}

TEST_F(LoggerRegistry, OnlyWarningsAndErrorsAreShipped) {
  FakeConsoleSink console;
  // The process logger is set up alone, without any terminal loggers.
  init_logger_process();
  take_queue();
  log_debug("process", "d");
  log_info("process", "i");
  // DEBUG and INFO records are written locally but never queued for shipping.
  EXPECT_TRUE(take_queue().empty());
  log_error("process", "boom");
  auto items = take_queue();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].strTopic, "LOGTOPIC");
  // processNo comes from g_front_seg_index, nodeId from FRONT_INST and the topic from G_LOG_TOPIC.
  // The process logger has an empty businessId and logtype "data".
  EXPECT_EQ(items[0].strText,
            R"({"processNo":"1","nodeId":"F1","businessId":"","level":"process","grade":"ERROR",)"
            R"("logtype":"data","frontType":"velmora","log":"boom"})");
}

// A monotonic clock the test moves by hand through its public field.
class ManualClock : public Clock {
 public:
  std::uint64_t monotonic_ms() override { return now; }
  std::uint64_t now = 7000000;
};

TEST_F(LoggerRegistry, ATerminalsLoggersAreBoundedPerWindowAndToldWhatWasLeftOut) {
  ManualClock clock;
  ScopedClock use(clock);
  terminal_devlist = {terminal("T1", "", {point("M1", "1")})};
  FakeConsoleSink console;
  init_logger_process();
  init_loggers();
  take_queue();

  const size_t extra = 250;
  // Only the terminal's logger is flooded past kLoggerLinesPerWindow. The process logger below
  // takes just as many but is not held back (see the process.log count).
  for (size_t i = 0; i < kLoggerLinesPerWindow + extra; ++i) log_error("terminal.T1.COM", "flood");
  for (size_t i = 0; i < kLoggerLinesPerWindow + extra; ++i) log_error("process", "busy");
  log_error("monitor.T1.1.DATA", "point line");   // a logger of its own: not held back

  const std::string t1_log = read_file(root() / "unknown" / "T1.log");
  EXPECT_EQ(count_of(t1_log, "[terminal.T1.COM] flood\n"), kLoggerLinesPerWindow);
  EXPECT_EQ(count_of(read_file(root() / "process.log"), "busy\n"), kLoggerLinesPerWindow + extra);
  EXPECT_NE(read_file(root() / "unknown" / "monitor0" / "M1.log").find("point line"), std::string::npos);
  // What is not written is not shipped either.
  EXPECT_EQ(take_queue().size(), kLoggerLinesPerWindow + (kLoggerLinesPerWindow + extra) + 1);

  // One millisecond before the window ends, nothing is reported yet.
  clock.now += kTerminalLineWindowMs - 1;
  report_left_out_lines();
  EXPECT_EQ(count_of(read_file(root() / "unknown" / "T1.log"), "条日志"), 0u);
  clock.now += 1;
  report_left_out_lines();
  // Called twice at the window's end, it still writes one report, because the left-out count is
  // reported only once.
  report_left_out_lines();
  const std::string told = read_file(root() / "unknown" / "T1.log");
  EXPECT_EQ(count_of(told, "[WARN] [terminal.T1.COM] "), 1u);
  // 250 is the extra records beyond the window's allowance.
  EXPECT_EQ(count_of(told, "日志过多,最近10秒内省略了250条日志\n"), 1u) << told;
  const auto shipped = take_queue();
  // The report itself is shipped once, as a WARN record.
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_NE(shipped[0].strText.find("\"grade\":\"WARN\""), std::string::npos);
  EXPECT_NE(shipped[0].strText.find("省略了250条日志"), std::string::npos);

  // A record after the window is written normally again.
  log_error("terminal.T1.COM", "after");   // a new window
  EXPECT_NE(read_file(root() / "unknown" / "T1.log").find("[terminal.T1.COM] after\n"), std::string::npos);
  take_queue();
}

TEST(TerminalConsole, AFloodingTerminalIsCutAndCountedTheOthersAreUntouched) {
  ManualClock clock;
  ScopedClock use(clock);
  const size_t extra = 120;
  FakeConsoleSink console;
  for (size_t i = 0; i < kTerminalLinesPerWindow + extra; ++i) {
    // TA's even lines go to standard output and its odd lines to standard error, and both count
    // against the same window.
    if (i % 2 == 0) terminal_say("TA", "a\n");
    else terminal_warn("TA", "e\n");
    // TB writes on every multiple of 1000, so (N+extra+999)/1000 lines, which stays far under the
    // limit.
    if (i % 1000 == 0) terminal_say("TB", "b\n");
  }
  // A full window passes before the report, so TA's count is due.
  clock.now += kTerminalLineWindowMs;
  report_left_out_lines();
  terminal_say("TA", "again\n");
  const std::string out = console.out();
  const std::string err = console.err();
  // Clears the per-terminal counters so no state carries into other tests.
  forget_terminal_lines("TA");
  forget_terminal_lines("TB");

  EXPECT_EQ(count_of(out, "a\n") + count_of(err, "e\n"), kTerminalLinesPerWindow);
  EXPECT_EQ(count_of(out, "b\n"), (kTerminalLinesPerWindow + extra + 999) / 1000);
  EXPECT_EQ(count_of(err, "[Device TA] 120 console line(s) suppressed in the last 10 s\n"), 1u) << err.substr(err.size() - 200);
  // Only TA reports, since TB never reached its limit.
  EXPECT_EQ(count_of(err, "suppressed"), 1u);
  EXPECT_NE(out.find("again\n"), std::string::npos);
}

TEST(ShippedRecord, ScopeTypeAndEscaping) {
  ScopedOverride inst(FRONT_INST, std::string("F1"));
  ScopedOverride index(g_front_seg_index, 2);
  struct Case {
    const char* logger;
    int level;
    const char* message;
    const char* expected;
  } cases[] = {
      {"terminal.T1.COM", 30000, "w",
       R"({"processNo":"2","nodeId":"F1","businessId":"T1.COM","level":"terminal","grade":"WARN",)"
       R"("logtype":"com","frontType":"velmora","log":"w"})"},
      {"monitor.T1.3.DATA", 30000, "中文",
       R"({"processNo":"2","nodeId":"F1","businessId":"T1.3.DATA","level":"measurepoint","grade":"WARN",)"
       R"("logtype":"data","frontType":"velmora","log":"中文"})"},
      {"process", 20000, "q\"b\\n\nt\tr\r/",
       R"({"processNo":"2","nodeId":"F1","businessId":"","level":"process","grade":"NORMAL",)"
       R"("logtype":"data","frontType":"velmora","log":"q\"b\\n\nt\tr\r/"})"},
  };
  // log4cplus level 30000 (WARN) maps to grade "WARN" and 20000 (INFO) to "NORMAL". Terminal keys
  // map to level "terminal" and point keys to "measurepoint". businessId is the key without its
  // first segment, and logtype is its last segment in lower case. Quote, backslash, newline, tab
  // and carriage return are escaped, while '/' and UTF-8 text pass unchanged.
  for (const auto& c : cases) EXPECT_EQ(build_log_record(c.logger, c.level, c.message), c.expected) << c.logger;
}

TEST(DebugSwitch, ClosedSwitchPassesNothingAndTargetsSelect) {
  DebugSwitch sw;
  // A closed switch matches nothing, and an open one also matches nothing until a target is set.
  EXPECT_FALSE(sw.match("terminal.T1.COM", 40000, 1));
  sw.open();
  EXPECT_FALSE(sw.match("terminal.T1.COM", 40000, 1));  // no targets
  sw.set_target("T1");
  sw.set_level(10000);
  EXPECT_TRUE(sw.match("terminal.T1.COM", 10000, 1));
  // Disabling type 1 blocks only COM records; DATA, type 2, still matches.
  sw.disable_type(1);
  EXPECT_FALSE(sw.match("terminal.T1.COM", 10000, 1));
  EXPECT_TRUE(sw.match("terminal.T1.DATA", 10000, 2));
  sw.close();
  EXPECT_FALSE(sw.match("terminal.T1.DATA", 10000, 2));
}

TEST(DebugUpload, RequestsLiveSixtyTicksAfterTheLastOne) {
  // Type 2 maps to DATA and 1 to COM in the key.
  EXPECT_EQ(build_debug_key("T1", "terminal", 2), "T1|terminal|DATA");
  EXPECT_EQ(build_debug_key("P", "measurepoint", 1), "P|measurepoint|COM");

  // "device" is no level the table takes, so nothing is added.
  process_log_command("T1", "device", "DEBUG", "com");
  EXPECT_TRUE(g_log_entries.empty());

  process_log_command("T1", "terminal", "DEBUG", "com");
  for (int i = 0; i < 30; ++i) update_log_entries_countdown();
  // A renewal after 30 ticks puts the countdown back to 60 and sets the grade for "NORMAL" to
  // 20000. Logtype 1 stands for "com".
  process_log_command("T1", "terminal", "NORMAL", "com");
  ASSERT_EQ(g_log_entries.size(), 1u);
  const LOGEntry& e = g_log_entries.at("T1|terminal|COM");
  EXPECT_EQ(e.countdown, 60);
  EXPECT_EQ(e.min_grade, 20000);
  EXPECT_EQ(e.logtype, 1);

  // 59 ticks leave the entry in place. The 60th removes it and prints one console line.
  for (int i = 0; i < 59; ++i) update_log_entries_countdown();
  EXPECT_EQ(g_log_entries.size(), 1u);
  FakeConsoleSink console;
  update_log_entries_countdown();
  EXPECT_EQ(console.out(), "[LOG] debug日志上送自动关闭: T1|terminal|COM\n");
  EXPECT_TRUE(g_log_entries.empty());
}

TEST(DebugUpload, TableIsBoundedAndRefusalsAreCounted) {
  g_log_entries.clear();
  for (size_t i = 0; i < kMaxDebugRequests; ++i) process_log_command("T" + std::to_string(i), "terminal", "DEBUG", "com");
  ASSERT_EQ(g_log_entries.size(), kMaxDebugRequests);
  FakeConsoleSink console;
  // The escape byte is printed as the four characters \x1b in the refusal line.
  process_log_command("NEW\x1b", "terminal", "DEBUG", "com");
  // A held id with a new key still needs a new slot, so it is refused while the table is full.
  process_log_command("T0", "terminal", "DEBUG", "data");  // a new key for a held id
  // A renewal of a held key needs no new slot, so it is taken when the table is full.
  process_log_command("T7", "terminal", "NORMAL", "com");  // renewal: taken
  const std::string err = console.err();
  EXPECT_EQ(g_log_entries.size(), kMaxDebugRequests);
  EXPECT_EQ(g_log_entries.count("NEW\x1b|terminal|COM"), 0u);
  EXPECT_EQ(g_log_entries.at("T7|terminal|COM").min_grade, 20000);
  EXPECT_NE(err.find("[LOG] debug-upload request refused, 1000 requests held: NEW\\x1b|terminal|COM ("),
            std::string::npos) << err;
  EXPECT_NE(err.find("[LOG] debug-upload request refused, 1000 requests held: T0|terminal|DATA ("), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  // Each line counts the refusals so far.
  const auto count_of = [&](size_t from) { return std::stoull(err.substr(err.find(" (", from) + 2)); };
  // The second refusal's count is one higher than the first's.
  EXPECT_EQ(count_of(err.find("T0|")), count_of(0) + 1);

  g_log_entries.clear();
  console.clear();
  // An id one byte over kMaxDebugIdBytes is refused, while one of exactly that length is taken.
  process_log_command(std::string(kMaxDebugIdBytes + 1, 'x'), "terminal", "DEBUG", "com");
  EXPECT_NE(console.err().find("refused, id longer than 1024 bytes: xxx"), std::string::npos);
  EXPECT_TRUE(g_log_entries.empty());
  process_log_command(std::string(kMaxDebugIdBytes, 'x'), "terminal", "DEBUG", "com");
  EXPECT_EQ(g_log_entries.size(), 1u);
  g_log_entries.clear();
}

TEST(CreateDirectory, CreatesEveryMissingLevel) {
  char tmpl[] = "/tmp/mkdirtestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  EXPECT_TRUE(create_directory_recursive(base + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
  // Existing directories count as success.
  EXPECT_TRUE(create_directory_recursive(base + "/a/b/c"));  // existing: fine
  std::ofstream(base + "/file") << "x";
  FakeConsoleSink console;
  // A path under a regular file cannot be created, so the call returns false and reports "mkdir
  // failed".
  EXPECT_FALSE(create_directory_recursive(base + "/file/sub"));
  EXPECT_NE(console.err().find("mkdir failed: " + base + "/file/sub"), std::string::npos);
  fs::remove_all(base);
}

}  // namespace
