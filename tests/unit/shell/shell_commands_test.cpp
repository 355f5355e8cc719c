// Command texts of the test shell: the interpreter's replies, without a
// socket; the log view, which is the session's, over a socket pair.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/ledger_records.h"
#include "shell/ledger_listing.h"
#include "shell/load_test_control.h"
#include "shell/shell_commands.h"
#include "shell/shell_session.h"
#include "shell/tee_stream.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

// Carriage return followed by the ANSI erase-to-end-of-line sequence. Every line the shell writes
// starts with it in these expectations.
const std::string kEl = "\r\033[K";

// The interpreter is built from the command table and a LoadTestControl, with no session. TearDown
// empties terminal_devlist because the ledger tests fill it under ledgermtx.
class ShellCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    std::lock_guard<std::mutex> lk(ledgermtx);
    terminal_devlist.clear();
  }
  // The reply's text; a reply that ends the connection or starts a view is
  // not expected here.
  std::string run(const std::string& line) {
    // Every command checked through this helper must reply with text only, neither closing the
    // connection nor starting a view.
    const ShellReply reply = interpreter.run(line);
    EXPECT_FALSE(reply.close) << line;
    EXPECT_EQ(reply.view, nullptr) << line;
    return reply.text;
  }

  FakeConsoleSink console;
  std::vector<ShellCommand> table = velmora_shell_commands();
  LoadTestControl tests;
  ShellInterpreter interpreter{table, nullptr, tests};
};

// A session on one end of a socket pair, for what the session itself does.
class SessionOverSocket : public ::testing::Test {
 protected:
  // The session is built on one end of the pair but never runs its read loop. Tests drive it
  // through answer and read what it wrote from the peer end.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = sv[0];
    peer = sv[1];
    session = std::make_unique<ShellSession>(fd, interpreter, flags);
  }
  void TearDown() override {
    ::close(fd);
    ::close(peer);
  }
  // Everything the session has sent so far.
  std::string received(int wait_ms = 50) {
    std::string out;
    char buf[4096];
    pollfd pfd{peer, POLLIN, 0};
    while (::poll(&pfd, 1, wait_ms) > 0) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The session writes the interpreter's reply to the socket. It returns false when the connection
  // should end, as after exit or when the peer leaves a log view.
  bool answer(const std::string& line) { return session->answer(interpreter.run(line)); }

  FakeConsoleSink console;
  int fd = -1;
  int peer = -1;
  std::vector<ShellCommand> table = velmora_shell_commands();
  LoadTestControl tests;
  ShellInterpreter interpreter{table, nullptr, tests};
  SessionFlags flags;
  std::unique_ptr<ShellSession> session;
};

// Commands that only start like a known one are unknown ("helpme", "dir"). "ledgerX" still runs
// ledger without parameters. The viewlog replies end with two prompts. "ledger  T1" keeps the
// extra space in the reply.
TEST_F(ShellCommands, RepliesOfTheCommandTable) {
  ScopedOverride<int> num(G_TEST_NUM), type(G_TEST_TYPE);
  struct Case {
    const char* line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"helpme", kEl + "Unknown command\r\n> "},
      {"dir", kEl + "Unknown command\r\n> "},
      {"value", kEl + "Please provide a variable name\r\n> "},
      {"valuefrontfun", kEl + "Please provide a variable name\r\n> "},
      {"G_TEST_NUM=5", kEl + "TEST_NUM updated\r\n> "},
      {"G_TEST_TYPE=-1", kEl + "TEST_TYPE updated\r\n> "},
      {"viewlog", kEl + "Usage: viewlog [ERROR|WARN|NORMAL]\r\n> > "},
      {"viewlog debug", kEl + "Invalid log level! Use ERROR, WARN, NORMAL.\r\n> > "},
      {"rt", kEl + "Executed rocketmq_test_rt\r\n> "},
      {"ud", kEl + "Executed rocketmq_test_ud\r\n> "},
      {"set", kEl + "Executed rocketmq_test_set\r\n> "},
      {"rc", kEl + "Executed rocketmq_test_rc\r\n> "},
      {"getdir", kEl + "Executed rocketmq_test_getdir\r\n> "},
      {"ledger  T1", kEl + "print ledger in shell\n" + kEl + "terminal not exist:  T1\n" + kEl +
                         "Executed ledger with terminal_id\r\n> "},
      {"ledgerX", kEl + "print ledger in shell\n" + kEl + "Executed ledger without parameters\r\n> "},
      {"value frontfun", kEl + "Executed value with variable name: frontfun\r\n" + kEl + "frontfun = " + subdir +
                             "\r\n> "},
      {"value nothing", kEl + "Executed value with variable name: nothing\r\n" + kEl +
                            "Unknown variable name: nothing\r\n> "},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
  EXPECT_EQ(G_TEST_NUM, 5);
  EXPECT_EQ(G_TEST_TYPE, -1);
  // A value with no leading number sets 0, while "+12abc" takes the sign and digits and ignores
  // the rest, giving 12.
  run("G_TEST_NUM=x");
  EXPECT_EQ(G_TEST_NUM, 0);
  run("G_TEST_NUM=+12abc");
  EXPECT_EQ(G_TEST_NUM, 12);
}

TEST_F(ShellCommands, HelpTextIsOneBlock) {
  const std::string got = run("help");
  ASSERT_EQ(got.rfind(kEl + "Available commands:\r\nG_TEST_NUM=<num>   - Set the G_TEST_NUM\r\n", 0), 0u);
  EXPECT_NE(got.find("dir               - Execute rocketmq_test_getdir\r\n"), std::string::npos);
  EXPECT_NE(got.find("viewlog <level>  - View logs (ERROR, WARN, NORMAL, DEBUG)\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("help             - Show this help message\r\n> "));
  // The whole help reply is one text of 17 lines, so a command added to or removed from the list
  // changes this count.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 17);
}

TEST_F(ShellCommands, LogSwitchesAllCapturesAndValueShowsThem) {
  // LOG=1 turns on all three capture flags at once, and LOG=0 turns them all off.
  run("LOG=1");
  EXPECT_TRUE(errorOutputEnabled && warnOutputEnabled && normalOutputEnabled);
  // The shell flag is set explicitly so the value text is fixed whatever an earlier test left
  // behind.
  showinshellflag = false;
  EXPECT_EQ(value_text("log"),
            "showinshellflag = 0, normalOutputEnabled = 1, warnOutputEnabled = 1, errorOutputEnabled = 1");
  EXPECT_EQ(run("LOG=0"), kEl + "LOG updated\r\n> ");
  EXPECT_FALSE(errorOutputEnabled || warnOutputEnabled || normalOutputEnabled);
  {
    std::lock_guard<std::mutex> lk(ledgermtx);
    terminal_devlist.resize(2);
  }
  // The ledger count is the size of terminal_devlist, 2 after this resize.
  EXPECT_EQ(value_text("iedcount"), "ledger list = 2, ied config count = " + std::to_string(IED_COUNT));
  EXPECT_EQ(value_text("frontindex"), "frontindex = " + std::to_string(g_front_seg_index));
  EXPECT_EQ(value_text("init"), "INITFLAG = " + std::to_string(INITFLAG.load()));
}

TEST_F(ShellCommands, ExitSaysGoodbyeAndEndsTheConnection) {
  const ShellReply reply = interpreter.run("exit");
  EXPECT_TRUE(reply.close);
  EXPECT_EQ(reply.text, kEl + "Goodbye! Exiting shell...\r\n");
}

TEST_F(SessionOverSocket, ExitShutsTheConnectionDown) {
  // After the goodbye text the session shuts the socket down, so the peer's next read returns 0.
  EXPECT_FALSE(answer("exit"));
  EXPECT_EQ(received(), kEl + "Goodbye! Exiting shell...\r\n");
  char c;
  EXPECT_EQ(::recv(peer, &c, 1, 0), 0);  // shut down: nothing more follows
}

// answer blocks while the view runs, so it runs on its own thread. The test polls up to 40 times
// at 100 ms until the captured line appears. While viewing, showinshellflag is set.
TEST_F(SessionOverSocket, LogViewShowsCapturedLinesUntilBackquote) {
  normalList.clear();
  normalList.push("first line\n");
  std::thread view([&] { EXPECT_TRUE(answer("viewlog normal")); });
  std::string seen;
  for (int i = 0; i < 40 && seen.find("first line") == std::string::npos; ++i) seen += received(100);
  EXPECT_EQ(seen.rfind(kEl + "Viewing logs for level: NORMAL (Press '`' to exit)\r\n> ", 0), 0u) << seen;
  EXPECT_NE(seen.find(kEl + "first line\n\r\n"), std::string::npos);
  EXPECT_TRUE(showinshellflag);
  // The x is ignored and the backquote ends the view, after which answer returns true and the flag
  // is cleared.
  ASSERT_EQ(::send(peer, "x`", 2, 0), 2);
  view.join();
  seen = received();
  EXPECT_TRUE(seen.ends_with(kEl + "\nLog view stopped. Returning to shell.\r\n> > ")) << seen;
  EXPECT_FALSE(showinshellflag);
}

TEST_F(SessionOverSocket, LogViewEndsWhenThePeerLeaves) {
  std::thread view([&] { EXPECT_FALSE(answer("viewlog ERROR")); });
  received(100);
  ::shutdown(peer, SHUT_WR);
  view.join();
}

// Seven internal values exceed the listing's five. line[0] has an empty id and must be skipped,
// line[1] fills every field, and line[2] has only an id.
terminal_dev sample_terminal() {
  terminal_dev dev;
  dev.terminal_id = "T9";
  dev.terminal_code = "code";
  dev.mac = "00-11";
  for (uint16_t v = 1; v <= 7; ++v) dev.internal_values.push_back(v);
  NameFixValue d{};
  // The name ends in spaces and a tab, and the unit has a NUL after "kV". The listing shows "Volt"
  // and "kV", so trailing whitespace is trimmed and reading stops at the NUL.
  std::memcpy(d.name, "Volt  \t", 7);
  std::memcpy(d.unit, "kV\0x", 4);
  d.value_type = 2;
  d.min_value = 1;
  d.max_value = 9;
  d.default_value = 5;
  dev.dz_internal_info_list.push_back(d);
  DZ_kzz_bit w{};
  std::memcpy(w.name, "switch", 6);
  w.enable = -1;
  dev.control_words.push_back(w);
  dev.line.resize(3);
  dev.line[0].monitor_id = "";
  dev.line[1].monitor_id = "M2";
  dev.line[1].CT1 = 600;
  dev.line[1].PT1 = 10000.5;
  dev.line[1].set_values = {1.5f, 2.0f};
  qvvr_file group;
  group.used = true;
  group.file_name = {"a.cfg", "a.dat"};
  dev.line[1].qvvr_files.push_back(group);
  qvvr_data ev;
  ev.used = true;
  ev.time = 1754566628692ULL;
  ev.per = 0.25;
  dev.line[1].qvvr_events.push_back(ev);
  dev.line[2].monitor_id = "M3";
  return dev;
}

// Of values 1 to 7, indices 0 to 4 are shown and "+2 more" stands for the rest, so value 6 never
// appears. The block is framed above and below by 36 dashes.
TEST(LedgerListing, ShowsFiveOfEachListAndSkipsPointsWithoutId) {
  const std::string text = format_ledger_terminal(sample_terminal());
  const auto has = [&](const std::string& s) { return text.find(s) != std::string::npos; };
  EXPECT_EQ(text.rfind(kEl + std::string(36, '-') + "\n" + kEl + "|-- terminal_id      : T9\n", 0), 0u);
  EXPECT_TRUE(has(kEl + "|-- terminal_name    : code\n"));
  EXPECT_TRUE(has(kEl + "|-- mac              : 00-11\n" + kEl + "|-- Internal Values (7):\n"));
  EXPECT_TRUE(has(kEl + "    |-- [4] value: 5\n" + kEl + "    |.. (+2 more)\n"));
  EXPECT_FALSE(has("value: 6"));
  EXPECT_TRUE(has(kEl + "    |-- [0] Name=Volt, Type=2, Unit=kV, Min=1, Max=9, Default=5\n"));
  EXPECT_TRUE(has(kEl + "    |-- [0] name=\"switch\", enable=-1\n"));
  EXPECT_FALSE(has("line[0]"));
  EXPECT_TRUE(has(kEl + "|-- line[1]:\n" + kEl + "    |-- monitor_id         : M2\n"));
  EXPECT_TRUE(has(kEl + "    |-- CT1=600, CT2=0, PT1=10000.5, PT2=0\n"));
  EXPECT_TRUE(has(kEl + "    |-- Set Values (2):\n" + kEl + "        |-- [0] 1.5\n" + kEl + "        |-- [1] 2\n"));
  EXPECT_TRUE(has(kEl + "    |-- QVVR Event:\n" + kEl + "        |-- Events (1):\n" + kEl +
                  "            |-- [0] used=1, type=0, time=1754566628692, per=0.25, amp=0, phase=0\n"));
  EXPECT_TRUE(has(kEl + "            |-- [0] used=1, tcount=0, downloaded=0, paired=0\n" + kEl +
                  "               |-- file_name (2):\n" + kEl + "                   |-- a.cfg\n" + kEl +
                  "                   |-- a.dat\n" + kEl + "               |-- file_download (0):\n"));
  EXPECT_TRUE(has(kEl + "|-- line[2]:\n"));
  EXPECT_TRUE(text.ends_with(kEl + std::string(36, '-') + "\n"));
}

TEST_F(ShellCommands, LedgerPrintsOneTerminalOrAll) {
  {
    std::lock_guard<std::mutex> lk(ledgermtx);
    terminal_devlist = {sample_terminal(), sample_terminal()};
    terminal_devlist[1].terminal_id = "T10";
  }
  // One terminal's reply is exactly its formatted block between the header line and the executed
  // line. Without an id, every terminal in the ledger is listed.
  const std::string one = run("ledger T10");
  EXPECT_EQ(one, kEl + "print ledger in shell\n" + format_ledger_terminal(terminal_devlist[1]) + kEl +
                     "Executed ledger with terminal_id\r\n> ");
  const std::string all = run("ledger");
  EXPECT_NE(all.find("terminal_id      : T9\n"), std::string::npos);
  EXPECT_NE(all.find("terminal_id      : T10\n"), std::string::npos);
}

}  // namespace
