#include "app/orderly_stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/front.h"
#include "app/owned_dirs.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "core/send_queue.h"
#include "core/send_spool.h"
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
constexpr auto kDrainCheck = std::chrono::milliseconds(50);

std::unique_ptr<SendSpool> g_spool_owner;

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

SendSpool& spool_for_stop() {
  if (SendSpool* spool = process_send_spool()) return *spool;
  g_spool_owner = std::make_unique<SendSpool>(send_spool_dir());
  set_process_send_spool(g_spool_owner.get());
  return *g_spool_owner;
}

}  // namespace

void open_send_spool() {
  const std::string dir = send_spool_dir();
  if (dir.empty()) {
    console_error("[spool] the process directory \"" + subdir + "\" is no plain name: no send spool");
    return;
  }
  create_owned_directories({dir.substr(FRONT_PATH.size() + 1)});
  g_spool_owner = std::make_unique<SendSpool>(dir);
  set_process_send_spool(g_spool_owner.get());
  const SendSpool::LoadResult loaded = load_send_spool(*g_spool_owner);
  if (loaded.messages == 0) return;
  const std::string line = "[spool] " + std::to_string(loaded.messages) + " message(s) the last stop kept in " + dir +
                           " (" + std::to_string(loaded.files) + " file(s)) go before anything new";
  console_line(line);
  log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置的%s%d号进程:上次停止时暂存的%zu条消息将先发送",
             program_role().log_name().c_str(), g_front_seg_index, loaded.messages);
}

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

  std::vector<queue_data_t> left;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    left = send_backlog.take_for_spool(Heart_Beat_Topic);
  }
  SendSpool& spool = spool_for_stop();
  SendSpool::WriteResult spooled;
  if (!spool.dir().empty()) {
    spooled = spool.write(left);
  } else {
    spooled.lost = left.size();
    spooled.error = "no spool directory";
  }
  if (spooled.lost != 0) {
    console_error("[stop] " + std::to_string(spooled.lost) + " message(s) could not be kept: " + spooled.error);
    log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程停止时%zu条消息无法写入发送暂存",
               program_role().log_name().c_str(), g_front_seg_index, spooled.lost);
  }
  // What is on disk now; a report only in memory (the disk refused it) is
  // lost at exit and said apart.
  const QvvrCount reports = qvvr_reports_kept();
  const double seconds = static_cast<double>(clock.monotonic_ms() - t0) / 1000.0;
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", seconds);
  console_line("[stop] stopped in " + std::string(took) + " s (" + why + "): " + std::to_string(sent) +
               " message(s) sent during the stop, " + std::to_string(spooled.messages) + " kept in the send spool " +
               spool.dir() + ", " + std::to_string(spooled.lost) + " lost, " + std::to_string(reports.on_disk) +
               " event report(s) in the offline cache, " + std::to_string(reports.in_memory) +
               " event report(s) lost" +
               (producer_stopped ? "" : "; the producer did not stop in time (a message being sent may be lost)"));
  log_format(log_info, "process", kLogTextBytes,
             "【NORMAL】前置的%s%d号进程已有序停止(%s秒):停止期间发送%llu条消息,%zu条写入发送暂存,%zu条丢失,%zu条暂态事件在本地缓存,%zu条暂态事件丢失",
             program_role().log_name().c_str(), g_front_seg_index, took, static_cast<unsigned long long>(sent),
             spooled.messages, spooled.lost, reports.on_disk, reports.in_memory);
  if (plan.before_exit) plan.before_exit();
  flush_console();
  std::fflush(nullptr);
  // No destructors: threads left behind by a step that overran may still
  // use what they would destroy.
  _exit(status);
}
