/*
 * Runs Front's timer thread. timer_work binds the four real jobs. TimerTicks counts ticks to
 * decide when the heartbeat and the waveform ageing are due. run_timer sends one heartbeat at
 * start, then ticks and sleeps on process_clock until the cancel flag is set.
 */
#include "app/timer_tick.h"

#include <chrono>
#include <utility>

#include "core/clock.h"
#include "core/console_sink.h"
#include "events/waveform_groups.h"
#include "log/debug_upload.h"
#include "mq/command_session.h"
#include "mq/replies.h"

namespace {
constexpr int kHeartbeatTicks = 30;
constexpr int kWaveformAgeingTicks = 60;
constexpr auto kTick = std::chrono::seconds(1);
}  // namespace

TimerWork timer_work() {
  return TimerWork{update_log_entries_countdown, check_device_busy_timeout,
                   [] { send_heartbeat_to_queue("1"); }, check_and_backup_qvvr_files};
}

TimerTicks::TimerTicks(TimerWork work) : work_(std::move(work)) {}

void TimerTicks::tick() {
  work_.debug_countdown();
  work_.busy_timeout();
  // The counter is checked before it is increased. With run_timer's start heartbeat already sent,
  // the first heartbeat from here comes at tick 31, then at every 30th tick after it.
  if (heartbeat_counter_ >= kHeartbeatTicks) {
    work_.heartbeat();
    heartbeat_counter_ = 0;
  }
  if (minute_counter_ >= kWaveformAgeingTicks) {
    work_.waveform_ageing();
    // This is reset to 1, not 0, because this branch skips the increment. The ageing then runs 60
    // ticks apart, at ticks 61, 121, 181 and so on.
    minute_counter_ = 1;
  } else {
    ++minute_counter_;
  }
  ++heartbeat_counter_;
}

void run_timer(const std::atomic<bool>& cancel, TimerWork work) {
  Clock& clock = process_clock();
  clock.sleep_for(kTick, nullptr);
  console_line("OnTimerThread::run() is called ...... \n");
  work.heartbeat();
  TimerTicks ticks(std::move(work));
  while (!cancel) {
    ticks.tick();
    clock.sleep_for(kTick, &cancel);
  }
}
