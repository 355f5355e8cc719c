#include "shell/load_test_control.h"

#include "core/config.h"

void LoadTestControl::set(int& which, int value) {
  // Several setters may wait at once: the flag stays up until the last of
  // them has the lock, so a run cannot start in between and ignore them.
  {
    std::lock_guard<std::mutex> lk(m_flagMutex);
    ++m_waiting;
    m_stop.store(true);
  }
  std::lock_guard<std::mutex> run(m_runMutex);
  which = value;
  std::lock_guard<std::mutex> lk(m_flagMutex);
  if (--m_waiting == 0) m_stop.store(false);
}

void LoadTestControl::set_count(int count) { set(G_TEST_NUM, count); }
void LoadTestControl::set_mode(int mode) { set(G_TEST_TYPE, mode); }

void LoadTestControl::with_run_lock(const std::function<void()>& run) {
  std::lock_guard<std::mutex> lk(m_runMutex);
  run();
}

void LoadTestControl::hold_stop(bool on) {
  std::lock_guard<std::mutex> lk(m_flagMutex);
  m_waiting += on ? 1 : -1;
  m_stop.store(m_waiting > 0);
}
