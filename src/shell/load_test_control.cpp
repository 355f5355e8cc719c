#include "shell/load_test_control.h"

#include <string>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/send_queue.h"

void LoadTestControl::set(int& which, int value, const std::function<void()>& then) {
  // Several setters may wait at once: the flag stays up until the last of
  // them has the lock, so a run cannot start in between and ignore them.
  {
    std::lock_guard<std::mutex> lk(m_flagMutex);
    ++m_waiting;
    m_stop.store(true);
  }
  std::lock_guard<std::mutex> run(m_runMutex);
  which = value;
  if (then) then();
  std::lock_guard<std::mutex> lk(m_flagMutex);
  if (--m_waiting == 0) m_stop.store(false);
}

void LoadTestControl::set_count(int count) {
  set(G_TEST_NUM, count, [count] {
    if (count != 0) return;
    // Stopping the test also takes back what it queued: data must not wait
    // behind test traffic nobody wants any more.
    std::size_t removed = 0;
    {
      std::lock_guard<std::mutex> lk(queue_data_list_mutex);
      removed = send_backlog.clear_lane(SendLane::test);
    }
    if (removed != 0) {
      console_line("[rocketmq_test_300] stopped: " + std::to_string(removed) + " queued test message(s) removed");
    }
  });
}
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
