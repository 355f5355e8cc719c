// G_TEST_NUM and G_TEST_TYPE, which the shell's commands set and the
// periodic load test reads, with the one lock that serialises them with a
// run: a command that sets one waits for a running run.
//
// Lock order: the run lock, then ledgermtx, then queue_data_list_mutex.
#pragma once

#include <functional>
#include <mutex>

class LoadTestControl {
 public:
  void set_count(int count);
  void set_mode(int mode);
  // Runs `run` under the run lock; the values are stable meanwhile.
  void with_run_lock(const std::function<void()>& run);

 private:
  void set(int& which, int value);

  std::mutex m_runMutex;  // guards G_TEST_NUM, G_TEST_TYPE; one run at a time
};
