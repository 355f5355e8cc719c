#include "shell/load_test_control.h"

#include "core/config.h"

void LoadTestControl::set(int& which, int value) {
  std::lock_guard<std::mutex> lk(m_runMutex);
  which = value;
}

void LoadTestControl::set_count(int count) { set(G_TEST_NUM, count); }
void LoadTestControl::set_mode(int mode) { set(G_TEST_TYPE, mode); }

void LoadTestControl::with_run_lock(const std::function<void()>& run) {
  std::lock_guard<std::mutex> lk(m_runMutex);
  run();
}
