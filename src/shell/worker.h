// The telnet test shell of one front process: the server.
//
// Listens on 127.0.0.1 only (the shell has no login: an operator reaches it
// on the host). An accept thread hands each client to a thread of its own
// (at most kMaxSessions at a time; one more is told so and closed); each
// session (shell_session.h) keeps its own telnet decoder, line, history and
// cursor, and ends after 30 idle minutes. TCP keepalive is on, so a client
// that vanished is noticed. A periodic thread runs the load test every 60 s
// while G_TEST_NUM is not 0. The console capture (tee_stream.h) is in place
// while the server runs.
//
// Lock order: the load test's run lock (load_test_control.h), then
// ledgermtx, then queue_data_list_mutex; the ledger listing is built under
// ledgermtx and sent after releasing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "shell/load_test_control.h"
#include "shell/shell_session.h"

class ShellHost;

class Worker {
 public:
  static constexpr int kMaxSessions = 16;
  static constexpr int kPeriodSeconds = 60;

  // `host` (may be null: the MQ tests then refuse) must outlive the Worker.
  explicit Worker(const ShellHost* host);
  // Stops the server, then ends the sessions still open and waits for them.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // false when already running or when the port cannot be listened on
  // (port 0 picks a free one; see port()).
  bool startServer(int port);
  // Ends accepting and the periodic thread (a running load test is stopped);
  // returns at once when not running. Open sessions go on.
  void stopServer();
  // The port listened on while running.
  int port() const { return m_port.load(); }
  int sessionCount() const;

  LoadTestControl& loadTests() { return m_tests; }

 private:
  void acceptLoop();
  void sessionThread(int fd);
  void doPeriodicTask();
  void refuse(int fd);
  void endSession(int fd);

  const ShellHost* m_host;
  LoadTestControl m_tests;
  SessionFlags m_flags;
  int listenFD = -1;
  std::atomic<bool> running{false};
  std::atomic<bool> m_stopping{false};  // ends the periodic and back-off waits
  std::thread serverThread;
  std::thread periodicThread;
  std::atomic<int> m_port{0};

  mutable std::mutex m_sessionMutex;
  std::condition_variable m_sessionCv;
  std::set<int> m_sessionFds;
};
