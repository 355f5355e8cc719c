// The test shell's command interpreter: what each completed line does and
// the texts it sends back.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "events/event_report.h"
#include "core/ledger_records.h"
#include "ledger/web_client.h"
#include "shell/shell_program.h"
#include "shell/ledger_listing.h"
#include "shell/load_tests.h"
#include "shell/tee_stream.h"
#include "shell/worker.h"

std::atomic<bool> showinshellflag{false};

namespace {

constexpr std::string_view kEl = "\r\033[K";
constexpr int kViewWaitMs = 500;

constexpr std::string_view kHelp =
    "Available commands:\r\n"
    "G_TEST_NUM=<num>   - Set the G_TEST_NUM\r\n"
    "G_TEST_TYPE=<num>   - Set the G_TEST_TYPE 0:use ledger,1:use number\r\n"
    "LOG=<bool>       - Set the LOG\r\n"
    "dir               - Execute rocketmq_test_getdir\r\n"
    "rc               - Execute rocketmq_test_rc\r\n"
    "rt               - Execute rocketmq_test_rt\r\n"
    "ud               - Execute rocketmq_test_ud\r\n"
    "set              - Execute rocketmq_test_set\r\n"
    "log              - Execute rocketmq_test_log\r\n"
    "upload           - Execute upload file\r\n"
    "qvvr             - Execute http_test_qvvr\r\n"
    "ledger <id>      - Execute ledger with optional terminal_id\r\n"
    "viewlog <level>  - View logs (ERROR, WARN, NORMAL, DEBUG)\r\n"
    "value <valuename> - Execute value print with valuename\r\n"
    "exit             - Exit the shell\r\n"
    "help             - Show this help message\r\n";

// The help text of a program without the directory test.
std::string help_without_dir() {
  std::string text(kHelp);
  const std::string_view dir_line = "dir               - Execute rocketmq_test_getdir\r\n";
  const size_t at = text.find(dir_line);
  if (at != std::string::npos) text.erase(at, dir_line.size());
  return text;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The decimal number after "=": base 10, optional sign, 0 when none.
int number_after_equals(const std::string& line) {
  const size_t eq = line.find('=');
  const long v = std::strtol(line.c_str() + eq + 1, nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

}  // namespace

bool Worker::processCommand(const std::string& line, ShellSession& session) {
  const int fd = session.fd;
  console_line("Received command: " + line);
  std::string reply;

  const ShellProgram& program = shell_program();
  if (line == "help") {
    reply.append(kEl).append(program.directory_test ? std::string(kHelp) : help_without_dir());
  } else if (starts_with(line, "viewlog")) {
    showinshellflag.store(true);
    if (!handleViewLogCommand(line, session)) return false;
  } else if (starts_with(line, "G_TEST_NUM=")) {
    setTestNum(number_after_equals(line));
    reply.append(kEl).append("TEST_NUM updated\r\n");
  } else if (starts_with(line, "G_TEST_TYPE=")) {
    setTestType(number_after_equals(line));
    reply.append(kEl).append("TEST_TYPE updated\r\n");
  } else if (starts_with(line, "LOG=")) {
    setTestlog(number_after_equals(line) != 0);
    reply.append(kEl).append("LOG updated\r\n");
  } else if (line == "rc") {
    rocketmq_test_rc(m_front);
    reply.append(kEl).append("Executed rocketmq_test_rc\r\n");
  } else if (line == "getdir" && program.directory_test) {
    rocketmq_test_getdir(m_front);
    reply.append(kEl).append("Executed rocketmq_test_getdir\r\n");
  } else if (line == "rt") {
    rocketmq_test_rt(m_front);
    reply.append(kEl).append("Executed rocketmq_test_rt\r\n");
  } else if (line == "ud") {
    rocketmq_test_ud(m_front);
    reply.append(kEl).append("Executed rocketmq_test_ud\r\n");
  } else if (line == "set") {
    rocketmq_test_set(m_front);
    reply.append(kEl).append("Executed rocketmq_test_set\r\n");
  } else if (line == "upload") {
    Fileupload_test();
    reply.append(kEl).append("Executed upload file\r\n");
  } else if (line == "qvvr") {
    program.event_test();
    reply.append(kEl).append("Executed http_test_qvvr\r\n");
  } else if (starts_with(line, "ledger")) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      ledger(line.substr(blank + 1), fd);
      reply.append(kEl).append("Executed ledger with terminal_id\r\n");
    } else {
      ledger("", fd);
      reply.append(kEl).append("Executed ledger without parameters\r\n");
    }
  } else if (starts_with(line, "value")) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      const std::string name = line.substr(blank + 1);
      sendStr(fd, std::string(kEl) + "Executed value with variable name: " + name + "\r\n");
      value_print(name, fd);
    } else {
      reply.append(kEl).append("Please provide a variable name\r\n");
    }
  } else if (line == "exit") {
    sendStr(fd, std::string(kEl) + "Goodbye! Exiting shell...\r\n");
    ::shutdown(fd, SHUT_RDWR);
    return false;
  } else {
    reply.append(kEl).append("Unknown command\r\n");
  }
  reply.append("> ");
  sendStr(fd, reply);
  return true;
}

std::vector<std::string> Worker::ledgerTexts(const std::string& terminal_id) {
  std::vector<std::string> texts;
  std::lock_guard<std::mutex> lk(ledgermtx);
  if (terminal_id.empty()) {
    texts.reserve(terminal_devlist.size());
    for (const auto& dev : terminal_devlist) texts.push_back(shell_program().ledger_listing(dev));
    return texts;
  }
  for (const auto& dev : terminal_devlist) {
    if (dev.terminal_id == terminal_id) {
      texts.push_back(shell_program().ledger_listing(dev));
      return texts;
    }
  }
  texts.push_back(std::string(kEl) + "terminal not exist: " + terminal_id + "\n");
  return texts;
}

void Worker::ledger(const std::string& terminal_id, int fd) {
  sendStr(fd, std::string(kEl) + "print ledger in shell\n");
  // Built under the ledger lock, sent after it: a client that stops
  // reading must not hold up the ledger.
  for (const auto& text : ledgerTexts(terminal_id)) {
    if (!sendStr(fd, text)) break;
  }
}

std::string Worker::valueText(const std::string& name) {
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
    os << "Unknown variable name: " << name;
  }
  console_line("value_print free lock !!!!!!!!!!!");
  return os.str();
}

void Worker::value_print(const std::string& name, int fd) {
  sendStr(fd, std::string(kEl) + valueText(name) + "\r\n");
}

bool Worker::handleViewLogCommand(const std::string& line, ShellSession& session) {
  const int fd = session.fd;
  std::istringstream words(line);
  std::string command, level;
  words >> command >> level;
  if (level.empty()) {
    sendStr(fd, std::string(kEl) + "Usage: viewlog [ERROR|WARN|NORMAL]\r\n> ");
    return true;
  }
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  CaptureList* list = getLogList(level);
  if (list == nullptr) {
    sendStr(fd, std::string(kEl) + "Invalid log level! Use ERROR, WARN, NORMAL.\r\n> ");
    return true;
  }

  showinshellflag.store(true);
  stopViewLog.store(false);
  sendStr(fd, std::string(kEl) + "Viewing logs for level: " + level + " (Press '`' to exit)\r\n> ");

  char buf[16];
  std::string data;
  while (!stopViewLog.load()) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kViewWaitMs) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;  // the peer left
      data.clear();
      session.decoder.feed(std::string_view(buf, static_cast<size_t>(n)), data);
      if (data.find('`') != std::string::npos) {
        showinshellflag.store(false);
        stopViewLog.store(true);
        break;
      }
    }
    std::string captured;
    uint64_t dropped = 0;
    if (list->take(captured, dropped)) {
      std::string out;
      if (dropped > 0) out.append(kEl).append("[" + std::to_string(dropped) + " lines dropped]\r\n");
      out.append(kEl).append(captured).append("\r\n");
      if (!sendStr(fd, out)) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kViewWaitMs));
    }
  }
  sendStr(fd, std::string(kEl) + "\nLog view stopped. Returning to shell.\r\n> ");
  return true;
}
