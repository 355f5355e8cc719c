#include "app/orderly_stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/front.h"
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
#include "mq/rocketmq_producer.h"

namespace {

// Each phase's end, counted from the request: the device side, then the
// workers, then the drain of the send queue, then the producer's stop. The
// drain ends early once a topic stops taking messages (the broker does not
// answer): what is left goes to the spool instead.
constexpr std::uint64_t kDeviceSideEndMs = 4000;
constexpr std::uint64_t kWorkersEndMs = 8000;
constexpr std::uint64_t kDrainEndMs = 12000;
constexpr std::uint64_t kProducerEndMs = 17000;
constexpr std::uint64_t kSpoolEndMs = 20000;
constexpr auto kDrainCheck = std::chrono::milliseconds(50);

// True while the send queue still has something to publish (heartbeats
// aside: a stale one is passed over, and they only say "alive now").
bool queue_has_work() {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  return send_backlog.bytes(SendLane::data) + send_backlog.bytes(SendLane::diagnostic) != 0;
}

// Publishes while the broker takes messages, until `until_ms`.
void drain_send_queue(std::uint64_t until_ms) {
  Clock& clock = process_clock();
  while (queue_has_work() && clock.monotonic_ms() < until_ms) {
    if (QueuePublisher::topics_failing() != 0) {
      console_line("[stop] the broker does not take messages: what waits goes to the spool");
      return;
    }
    clock.sleep_for(kDrainCheck, nullptr);
  }
}

}  // namespace

void run_orderly_stop(Front* front, const StopPlan& plan) {
  Clock& clock = process_clock();
  const std::uint64_t t0 = clock.monotonic_ms();
  const std::string why = stop_reason();
  const int status = stop_exit_status();
  console_line("[stop] orderly stop (" + why + ")");
  log_format(log_warn, "process", kLogTextBytes, "【WARN】前置的%s%d号进程开始有序停止:%s",
             program_role().log_name().c_str(), g_front_seg_index, why.c_str());
  const std::uint64_t sent_before = QueuePublisher::sent_total();

  if (plan.stop_device_side) plan.stop_device_side(t0 + kDeviceSideEndMs);
  bool producer_stopped = true;
  if (front != nullptr) {
    front->StopBeforeDrain(t0 + kWorkersEndMs);
    if (INITFLAG.load() != 0) drain_send_queue(t0 + kDrainEndMs);
    producer_stopped = front->StopProducer(t0 + kProducerEndMs);
  }
  const std::uint64_t sent = QueuePublisher::sent_total() - sent_before;

  const SpoolStopResult spooled = keep_unsent_messages(t0 + kSpoolEndMs);
  const std::uint64_t lost = data_messages_lost_total();
  const std::size_t cached = qvvr_reports_cached();
  const double seconds = static_cast<double>(clock.monotonic_ms() - t0) / 1000.0;
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", seconds);
  console_line("[stop] stopped in " + std::string(took) + " s (" + why + "): " + std::to_string(sent) +
               " message(s) sent during the stop, " + std::to_string(spooled.kept) + " kept in the send spool " +
               spooled.dir + ", " + std::to_string(lost) + " lost, " + std::to_string(cached) +
               " event report(s) in the offline cache" +
               (producer_stopped ? "" : "; the producer did not stop in time (a message being sent may be lost)"));
  log_format(log_info, "process", kLogTextBytes,
             "【NORMAL】前置的%s%d号进程已有序停止(%s秒):停止期间发送%llu条消息,%zu条写入发送暂存,%llu条丢失,%zu条暂态事件在本地缓存",
             program_role().log_name().c_str(), g_front_seg_index, took, static_cast<unsigned long long>(sent),
             spooled.kept, static_cast<unsigned long long>(lost), cached);
  if (plan.before_exit) plan.before_exit();
  flush_console();
  std::fflush(nullptr);
  // No destructors: threads left behind by a step that overran may still
  // use what they would destroy.
  _exit(status);
}
