#include "app/orderly_stop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/stop_spool.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "core/send_queue.h"
#include "core/stop_request.h"
#include "events/event_report_queue.h"
#include "log/log.h"
#include "mq/producer_thread.h"

namespace {

// Each step's end, counted from the request: the device side, then the
// workers, then the send window (the drain of the send queue), then the
// producer's stop, then the spool's write. The drain ends early once the
// broker, tried again during the stop, does not take messages: what is left
// goes to the spool instead.
constexpr std::uint64_t kDeviceSideEndMs = 4000;
constexpr std::uint64_t kWorkersEndMs = 8000;
constexpr std::uint64_t kDrainEndMs = 12000;
constexpr std::uint64_t kProducerEndMs = 14000;
constexpr std::uint64_t kStopStepsEndMs = 17000;
static_assert(kStopStepsEndMs < kStopBoundMs, "the last line, the pid file and the exit need their time");
constexpr auto kDrainCheck = std::chrono::milliseconds(50);
// A drain that saw a send fail during the stop gives up once nothing at all
// was sent for this long: the broker does not take messages.
constexpr std::uint64_t kDrainStallMs = 1000;

// True while the send queue still has something to publish (heartbeats
// aside: a stale one is passed over, and they only say "alive now").
bool queue_has_work() {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  return send_backlog.bytes(SendLane::data) + send_backlog.bytes(SendLane::diagnostic) != 0;
}

// Publishes while the broker takes messages, until `until_ms`. A topic in
// its back-off is tried again at once: the broker may be back while the
// back-off runs. The drain ends early when a send failed during the stop
// and nothing has been sent since kDrainStallMs.
void drain_send_queue(std::uint64_t until_ms) {
  Clock& clock = process_clock();
  const std::uint64_t failed_before = QueuePublisher::failed_total();
  QueuePublisher::try_waiting_topics_now();
  wake_send_queue();
  std::uint64_t sent = QueuePublisher::sent_total();
  std::uint64_t last_sent_at = clock.monotonic_ms();
  while (queue_has_work()) {
    const std::uint64_t now = clock.monotonic_ms();
    if (now >= until_ms) return;
    if (const std::uint64_t s = QueuePublisher::sent_total(); s != sent) {
      sent = s;
      last_sent_at = now;
    }
    if (QueuePublisher::failed_total() != failed_before && QueuePublisher::topics_failing() != 0 &&
        now - last_sent_at >= kDrainStallMs) {
      console_line("[stop] the broker does not take messages: what waits goes to the spool");
      return;
    }
    clock.sleep_for(std::min(kDrainCheck, std::chrono::milliseconds(until_ms - now)), nullptr);
  }
}

// Runs a step of the plan unless its deadline has passed; a skipped one is
// named in the stop's line.
template <class Step>
void run_plan_step(const char* what, const Step& step, std::uint64_t deadline_ms, std::string& skipped) {
  if (process_clock().monotonic_ms() < deadline_ms) {
    step(deadline_ms);
    return;
  }
  console_error(std::string("[stop] ") + what + " skipped: the stop's time for it had passed");
  skipped += skipped.empty() ? what : std::string(", ") + what;
}

}  // namespace

void run_orderly_stop(const StopPlan& plan) {
  Clock& clock = process_clock();
  // The stop's bound counts from the request; a stop that runs without one
  // (none was made) counts from now.
  const std::uint64_t asked_at = stop_requested_at_ms();
  const std::uint64_t t0 = asked_at != 0 ? asked_at : clock.monotonic_ms();
  const std::string why = stop_reason();
  const int status = stop_exit_status();
  console_line("[stop] orderly stop (" + why + ")");
  log_format(log_warn, "process", kLogTextBytes, "【WARN】前置的%s%d号进程开始有序停止:%s",
             program_role().log_name().c_str(), g_front_seg_index, why.c_str());
  const std::uint64_t sent_before = QueuePublisher::sent_total();

  std::string skipped;
  if (plan.stop_device_side) run_plan_step("the device side", plan.stop_device_side, t0 + kDeviceSideEndMs, skipped);
  if (plan.stop_workers) run_plan_step("the workers' stop", plan.stop_workers, t0 + kWorkersEndMs, skipped);
  bool producer_stopped = true;
  if (plan.stop_producer) {
    if (INITFLAG.load() != 0) run_plan_step("the send window", drain_send_queue, t0 + kDrainEndMs, skipped);
    // Never skipped: the queue is not the stop's own while the producer runs.
    producer_stopped = plan.stop_producer(t0 + kProducerEndMs);
  }
  const std::uint64_t sent = QueuePublisher::sent_total() - sent_before;
  // What is left is kept by this deadline: the spool's write is the stop's.
  const std::uint64_t keep_until = t0 + kStopStepsEndMs;

  const SpoolStopResult spooled = keep_unsent_messages(keep_until);
  const std::uint64_t lost = data_messages_lost_total();
  // What is on disk now; a report only in memory (the disk refused it) is
  // lost at exit and said apart.
  const QvvrCount reports = qvvr_reports_kept();
  const double seconds = static_cast<double>(clock.monotonic_ms() - t0) / 1000.0;
  const std::string skipped_note = skipped.empty() ? "" : "; skipped for lack of time: " + skipped;
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", seconds);
  console_line("[stop] stopped in " + std::string(took) + " s (" + why + "): " + std::to_string(sent) +
               " message(s) sent during the stop, " + std::to_string(spooled.kept) + " kept in the send spool " +
               spooled.dir + ", " + std::to_string(lost) + " lost, " + std::to_string(reports.on_disk) +
               " event report(s) in the offline cache, " + std::to_string(reports.in_memory) +
               " event report(s) lost" +
               (producer_stopped ? "" : "; the producer did not stop in time (a message being sent may be lost)") +
               skipped_note);
  log_format(log_info, "process", kLogTextBytes,
             "【NORMAL】前置的%s%d号进程已有序停止(%s秒):停止期间发送%llu条消息,%zu条写入发送暂存,%llu条丢失,%zu条暂态事件在本地缓存,%zu条暂态事件丢失",
             program_role().log_name().c_str(), g_front_seg_index, took, static_cast<unsigned long long>(sent),
             spooled.kept, static_cast<unsigned long long>(lost), reports.on_disk, reports.in_memory);
  if (plan.before_exit) plan.before_exit();
  flush_console();
  std::fflush(nullptr);
  // No destructors: threads left behind by a step that overran may still
  // use what they would destroy.
  _exit(status);
}
