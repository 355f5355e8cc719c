// The work of Front's timer thread, one tick a second: the debug-upload
// countdown and the busy timer at every tick, a heartbeat every 30 ticks and
// the waveform ageing every 60. The loop waits on process_clock(), so a test
// drives it with a clock of its own.
#pragma once

#include <atomic>
#include <functional>

struct TimerWork {
  std::function<void()> debug_countdown;   // update_log_entries_countdown
  std::function<void()> busy_timeout;      // check_device_busy_timeout
  std::function<void()> heartbeat;         // send_heartbeat_to_queue("1")
  std::function<void()> waveform_ageing;   // check_and_backup_qvvr_files
};

// The real work of the timer thread.
TimerWork timer_work();

class TimerTicks {
 public:
  explicit TimerTicks(TimerWork work);
  // One second of the timer thread.
  void tick();

 private:
  TimerWork work_;
  int heartbeat_counter_ = 0;
  int minute_counter_ = 0;
};

// The timer thread's body: after 1 s the start heartbeat, then one tick and
// a 1 s wait (which `cancel` ends) after another until `cancel` is set.
void run_timer(const std::atomic<bool>& cancel, TimerWork work);
