// The telnet test shell of one front process.
//
// Listens on 127.0.0.1 only (the shell has no login: an operator reaches it
// on the host). An accept thread hands each client to a thread of its own
// (at most kMaxSessions at a time; one more is told so and closed); each
// session keeps its own telnet decoder, line, history and cursor. A periodic
// thread runs the load test every 60 s while G_TEST_NUM is not 0. The console
// capture (tee_stream.h) is in place while the server runs.
//
// Lock order: ledgermtx, then queue_data_list_mutex (the load test); the
// ledger listing is built under ledgermtx and sent after releasing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/line_editor.h"
#include "shell/telnet_codec.h"

class Front;

// One client connection.
struct ShellSession {
  int fd = -1;
  telnet::Decoder decoder;
  LineEditor editor;
};

class Worker {
 public:
  static constexpr int kMaxSessions = 16;
  static constexpr int kPeriodSeconds = 60;

  explicit Worker(Front* front);
  // Stops the server, then ends the sessions still open and waits for them.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // false when already running or when the port cannot be listened on
  // (port 0 picks a free one; see port()).
  bool startServer(int port);
  // Ends accepting and the periodic thread; returns at once when not
  // running. Open sessions go on.
  void stopServer();
  // The port listened on while running.
  int port() const { return m_port.load(); }
  int sessionCount() const;

  void setTestNum(int num);
  void setTestType(int type);
  void setTestlog(bool on);

  // Runs one completed, trimmed, non-empty line of `session`. False when the
  // connection is over (the "exit" command, or the peer left during a log
  // view); the caller then closes the socket.
  bool processCommand(const std::string& line, ShellSession& session);

  // One send of all the bytes (no SIGPIPE); false when the peer is gone.
  static bool sendBytes(int fd, const char* data, size_t len);
  static bool sendStr(int fd, std::string_view text) { return sendBytes(fd, text.data(), text.size()); }
  static void printPrompt(int fd) { sendStr(fd, "\r\n>"); }

  // Text of the "value" command for `name` (takes ledgermtx).
  std::string valueText(const std::string& name);
  // Texts the "ledger" command sends after its header, one per terminal
  // (takes ledgermtx only while building them).
  std::vector<std::string> ledgerTexts(const std::string& terminal_id);

 private:
  void acceptLoop();
  void sessionThread(int fd);
  void doPeriodicTask();
  void refuse(int fd);
  void endSession(int fd);

  void ledger(const std::string& terminal_id, int fd);
  void value_print(const std::string& name, int fd);
  bool handleViewLogCommand(const std::string& line, ShellSession& session);

  Front* m_front;
  std::mutex testMutex;  // guards G_TEST_NUM, G_TEST_TYPE; one load-test run at a time
  int listenFD = -1;
  std::atomic<bool> running{false};
  std::thread serverThread;
  std::thread periodicThread;
  std::atomic<int> m_port{0};
  std::atomic<bool> stopViewLog{true};
  std::atomic<bool> g_stopTelnetTest{true};

  std::mutex m_periodicMutex;  // wakes the periodic thread on stop
  std::condition_variable m_periodicCv;

  mutable std::mutex m_sessionMutex;
  std::condition_variable m_sessionCv;
  std::set<int> m_sessionFds;
};

// Set by every "viewlog" command; cleared when a view is left with '`'.
extern std::atomic<bool> showinshellflag;
