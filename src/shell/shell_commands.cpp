/*
 * Builds the test shell's command rows and velmora's table of them. Each row's run lambda parses
 * the line, acts on process globals, the context's LoadTestControl or a test function, and returns
 * a ShellReply that starts with the erase-line mark and mostly ends in "> ". The ledger and value
 * rows read the ledger through ledger_texts and value_text, which hold ledgermtx only while
 * building text. The viewlog row does not send lines itself: it asks the session to run a log
 * view.
 */
#include "shell/shell_commands.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "events/event_report_queue.h"
#include "ledger/web_client.h"
#include "shell/ledger_listing.h"
#include "shell/load_test_control.h"
#include "shell/load_tests.h"
#include "shell/shell_session.h"
#include "shell/tee_stream.h"

namespace {

using Match = ShellCommand::Match;

// A carriage return and the ANSI erase-to-end-of-line sequence, so a reply overwrites whatever was
// on the client's current line.
constexpr std::string_view kEl = "\r\033[K";

// A reply line after the erase-line mark, with the closing "> ".
ShellReply said(std::string_view text) { return reply(std::string(kEl).append(text).append("> ")); }

// The decimal number after "=": base 10, optional sign, 0 when none.
int number_after_equals(const std::string& line) {
  // The rows that call this are matched by a prefix ending in "=". strtol stops at the first
  // non-digit: "G_TEST_NUM= -5x" gives -5, and "G_TEST_NUM=abc" gives 0.
  const size_t eq = line.find('=');
  const long v = std::strtol(line.c_str() + eq + 1, nullptr, 10);
  // long may be wider than int, so "G_TEST_NUM=99999999999" becomes 2147483647 rather than a
  // wrapped value.
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// A loop-back test row: runs `test` and confirms it, whatever came of it.
ShellCommand loop_back(std::string_view word, void (*test)(const ShellHost*), std::string_view confirm,
                       std::string_view help) {
  // The confirmation is sent whatever the test did; confirm views a string literal, so capturing
  // the view is enough.
  return {Match::is, word,
          [test, confirm](const std::string&, ShellContext& c) {
            test(c.host);
            return said(confirm);
          },
          help};
}

ShellReply view_log(const std::string& line) {
  // The flag is set before the level is checked, so a rejected level still leaves it set. view_log
  // clears it when the view is left with the backquote.
  showinshellflag.store(true);
  std::istringstream words(line);
  std::string command, level;
  words >> command >> level;
  // The view's own texts end in "> "; the command adds its closing one.
  if (level.empty()) return said("Usage: viewlog [ERROR|WARN|NORMAL]\r\n> ");
  // Upper-cased because getLogList compares exact names, so "viewlog warn" reaches the WARN list.
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  CaptureList* list = getLogList(level);
  if (list == nullptr) return said("Invalid log level! Use ERROR, WARN, NORMAL.\r\n> ");
  ShellReply r = reply(std::string(kEl) + "Viewing logs for level: " + level + " (Press '`' to exit)\r\n> ");
  // The session sends text, runs the view on this list, then sends after_view, so the prompt
  // returns only when the view ends.
  r.view = list;
  r.after_view = "> ";
  return r;
}

}  // namespace

namespace shell_rows {

ShellCommand test_num() {
  return {Match::starts_with, "G_TEST_NUM=",
          [](const std::string& line, ShellContext& c) {
            // The parsed value is passed as is, negatives included; "G_TEST_NUM=0" hands the
            // control 0.
            c.tests.set_count(number_after_equals(line));
            return said("TEST_NUM updated\r\n");
          },
          "G_TEST_NUM=<num>   - Set the G_TEST_NUM"};
}

ShellCommand test_type() {
  return {Match::starts_with, "G_TEST_TYPE=",
          [](const std::string& line, ShellContext& c) {
            // Any int is passed on. LoadTestForm treats 0 as the ledger's points and every
            // non-zero mode as invented points.
            c.tests.set_mode(number_after_equals(line));
            return said("TEST_TYPE updated\r\n");
          },
          "G_TEST_TYPE=<num>   - Set the G_TEST_TYPE 0:use ledger,1:use number"};
}

ShellCommand log_switch() {
  return {Match::starts_with, "LOG=",
          [](const std::string& line, ShellContext&) {
            // One value switches all three captures: "LOG=2" turns them all on and "LOG=0" all
            // off.
            const bool on = number_after_equals(line) != 0;
            redirectErrorOutput(on);
            redirectWarnOutput(on);
            redirectNormalOutput(on);
            return said("LOG updated\r\n");
          },
          "LOG=<bool>       - Set the LOG"};
}

ShellCommand getdir() {
  return loop_back("getdir", rocketmq_test_getdir, "Executed rocketmq_test_getdir\r\n",
                   "dir               - Execute rocketmq_test_getdir");
}
ShellCommand rc() {
  return loop_back("rc", rocketmq_test_rc, "Executed rocketmq_test_rc\r\n",
                   "rc               - Execute rocketmq_test_rc");
}
ShellCommand rt() {
  return loop_back("rt", rocketmq_test_rt, "Executed rocketmq_test_rt\r\n",
                   "rt               - Execute rocketmq_test_rt");
}
ShellCommand ud() {
  return loop_back("ud", rocketmq_test_ud, "Executed rocketmq_test_ud\r\n",
                   "ud               - Execute rocketmq_test_ud");
}
ShellCommand set() {
  return loop_back("set", rocketmq_test_set, "Executed rocketmq_test_set\r\n",
                   "set              - Execute rocketmq_test_set");
}

ShellCommand log_help_only() {
  // It has no run and Match::never, so the interpreter passes over it and "log" gets "Unknown
  // command". Only help_text reads this row.
  return {Match::never, "log", nullptr, "log              - Execute rocketmq_test_log"};
}

ShellCommand upload() {
  return {Match::is, "upload",
          [](const std::string&, ShellContext&) {
            Fileupload_test();
            return said("Executed upload file\r\n");
          },
          "upload           - Execute upload file"};
}

ShellCommand qvvr(void (*event_test)()) {
  return {Match::is, "qvvr",
          [event_test](const std::string&, ShellContext&) {
            event_test();
            return said("Executed http_test_qvvr\r\n");
          },
          "qvvr             - Execute http_test_qvvr"};
}

ShellCommand ledger(LedgerListing listing) {
  return {Match::starts_with, "ledger",
          [listing](const std::string& line, ShellContext&) {
            // A bare "ledger" lists every terminal. Otherwise the id is the whole rest of the line
            // after the first blank, taken as is.
            const size_t blank = line.find(' ');
            const std::string id = blank == std::string::npos ? std::string() : line.substr(blank + 1);
            std::string text = std::string(kEl) + "print ledger in shell\n";
            for (const auto& part : ledger_texts(id, listing)) text += part;
            text.append(kEl).append(blank == std::string::npos ? "Executed ledger without parameters\r\n"
                                                               : "Executed ledger with terminal_id\r\n");
            return reply(text.append("> "));
          },
          "ledger <id>      - Execute ledger with optional terminal_id"};
}

ShellCommand viewlog() {
  return {Match::starts_with, "viewlog", [](const std::string& line, ShellContext&) { return view_log(line); },
          "viewlog <level>  - View logs (ERROR, WARN, NORMAL, DEBUG)"};
}

ShellCommand value() {
  return {Match::starts_with, "value",
          [](const std::string& line, ShellContext&) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos) return said("Please provide a variable name\r\n");
            const std::string name = line.substr(blank + 1);
            return reply(std::string(kEl) + "Executed value with variable name: " + name + "\r\n" +
                         std::string(kEl) + value_text(name) + "\r\n> ");
          },
          "value <valuename> - Execute value print with valuename"};
}

ShellCommand exit_command() {
  return {Match::is, "exit",
          [](const std::string&, ShellContext&) {
            ShellReply r = reply(std::string(kEl) + "Goodbye! Exiting shell...\r\n");
            // The session shuts the socket down after sending the text, and no prompt follows.
            r.close = true;
            return r;
          },
          "exit             - Exit the shell"};
}

ShellCommand help() {
  return {Match::is, "help",
          [](const std::string&, ShellContext& c) {
            // Built from the context's table, so a program's own table gets its own help, in table
            // order.
            return reply(std::string(kEl) + help_text(c.commands) + "> ");
          },
          "help             - Show this help message"};
}

}  // namespace shell_rows

std::vector<ShellCommand> velmora_shell_commands() {
  using namespace shell_rows;
  return {test_num(),      test_type(),
          log_switch(),    getdir(),
          rc(),            rt(),
          ud(),            set(),
          log_help_only(), upload(),
          qvvr(qvvr_test), ledger(format_ledger_terminal),
          viewlog(),       value(),
          exit_command(),  help()};
}

std::vector<std::string> ledger_texts(const std::string& terminal_id, LedgerListing listing) {
  std::vector<std::string> texts;
  // The lock is held across every listing call, as LedgerListing requires.
  std::lock_guard<std::mutex> lk(ledgermtx);
  // An empty id gives one text per terminal in ledger order; an empty ledger gives no texts.
  if (terminal_id.empty()) {
    texts.reserve(terminal_devlist.size());
    for (const auto& dev : terminal_devlist) texts.push_back(listing(dev));
    return texts;
  }
  for (const auto& dev : terminal_devlist) {
    if (dev.terminal_id == terminal_id) {
      texts.push_back(listing(dev));
      return texts;
    }
  }
  // An unknown id still yields one text, framed by the caller's header and closing line.
  texts.push_back(std::string(kEl) + "terminal not exist: " + terminal_id + "\n");
  return texts;
}

std::string value_text(const std::string& name) {
  // The lock is held whatever the name, and console lines mark when it is taken and when it is
  // released.
  std::lock_guard<std::mutex> lk(ledgermtx);
  console_line("value_print hold lock !!!!!!!!!!!");
  std::ostringstream os;
  if (name == "frontindex") {
    os << "frontindex = " << g_front_seg_index;
  } else if (name == "iedcount") {
    os << "ledger list = " << terminal_devlist.size() << ", ied config count = " << IED_COUNT;
  } else if (name == "frontfun") {
    os << "frontfun = " << subdir;
  } else if (name == "log") {
    os << "showinshellflag = " << showinshellflag.load() << ", normalOutputEnabled = " << normalOutputEnabled.load()
       << ", warnOutputEnabled = " << warnOutputEnabled.load()
       << ", errorOutputEnabled = " << errorOutputEnabled.load();
  } else if (name == "init") {
    os << "INITFLAG = " << INITFLAG.load();
  } else {
    // Names are case-sensitive: "FRONTINDEX" is reported as unknown.
    os << "Unknown variable name: " << name;
  }
  console_line("value_print free lock !!!!!!!!!!!");
  return os.str();
}
