// G_TEST_NUM and G_TEST_TYPE, which the shell's commands set and the
// periodic load test reads, with the one lock that serialises them with a
// run. A new value stops a running run first (within a second: the run
// watches stop_flag() between messages and while it waits), so a command
// never waits for a long run; the next period starts again with the new
// values.
//
// Lock order: the run lock, then the flag lock; the run lock, then
// ledgermtx, then queue_data_list_mutex; the run lock, then
// queue_data_list_mutex.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

class LoadTestControl {
 public:
  // 0 stops the load test and removes its messages still queued.
  void set_count(int count);
  void set_mode(int mode);
  // Keeps the stop flag up (on) or lets it go (off), for a server that
  // stops and must not wait for a run.
  void hold_stop(bool on);
  // Runs `run` under the run lock; the values are stable meanwhile.
  void with_run_lock(const std::function<void()>& run);
  // Set while a new value waits for the run lock; a run ends when it sees it.
  const std::atomic<bool>& stop_flag() const { return m_stop; }

 private:
  // Sets `which` under the run lock, then runs `then` still under it.
  void set(int& which, int value, const std::function<void()>& then = {});

  std::mutex m_runMutex;  // guards G_TEST_NUM, G_TEST_TYPE; one run at a time
  std::atomic<bool> m_stop{false};
  std::mutex m_flagMutex;  // guards m_waiting and the changes of m_stop
  int m_waiting = 0;       // setters waiting for the run lock
};
