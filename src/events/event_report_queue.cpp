#include "events/event_report_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/console_sink.h"
#include "log/log.h"

namespace {

std::mutex queue_mutex;
std::condition_variable queue_cv;
std::deque<QvvrReport> queued;       // under queue_mutex
bool worker_started = false;         // under queue_mutex
bool worker_stop = false;            // under queue_mutex
bool worker_alive = false;           // under queue_mutex
bool posting = false;                // under queue_mutex: the worker holds a report
std::uint64_t overflowed = 0;        // under queue_mutex

void worker() {
  std::uint64_t next_resend = process_clock().monotonic_ms();
  for (;;) {
    QvvrReport report;
    bool have = false;
    {
      std::unique_lock lk(queue_mutex);
      // A bounded wait, so the resend's time is read from the clock seam.
      queue_cv.wait_for(lk, std::chrono::milliseconds(500), [] { return !queued.empty() || worker_stop; });
      if (worker_stop && queued.empty()) {
        worker_alive = false;
        queue_cv.notify_all();
        return;
      }
      if (!queued.empty()) {
        report = std::move(queued.front());
        queued.pop_front();
        posting = true;
        have = true;
      }
    }
    if (have) {
      post_qvvr_report(report);
      std::lock_guard lk(queue_mutex);
      posting = false;
      queue_cv.notify_all();
      continue;
    }
    const std::uint64_t now = process_clock().monotonic_ms();
    if (now >= next_resend) {
      resend_qvvr_cache_if_pending();
      next_resend = process_clock().monotonic_ms() + kQvvrResendIntervalMs;
    }
  }
}

}  // namespace

void queue_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                       int dis_kind, int phase, const std::string& wavepath) {
  if (dev_id.empty()) {
    console_line("dev_id is null");
    return;
  }
  QvvrReport report = make_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath);
  std::unique_lock lk(queue_mutex);
  if (!worker_started) {
    lk.unlock();
    post_qvvr_report(report);
    return;
  }
  if (queued.size() < kQvvrReportQueueMax) {
    queued.push_back(std::move(report));
    queue_cv.notify_all();
    return;
  }
  const std::uint64_t n = ++overflowed;
  lk.unlock();
  console_error("【WARN】event report queue full (" + std::to_string(kQvvrReportQueueMax) + "): report " +
                report.cache_name + " goes to the offline cache (" + std::to_string(n) + " so far)");
  log_warn("process", "【WARN】暂态事件上送队列已满,事件写入本地缓存等待重发");
  store_qvvr_report(report.cache_name, report.text);
}

void start_qvvr_report_worker() {
  std::lock_guard lk(queue_mutex);
  if (worker_started) return;
  // The worker lives as long as the process: it is never joined.
  std::thread(worker).detach();
  worker_started = true;
  worker_stop = false;
  worker_alive = true;
}

void stop_qvvr_report_worker() {
  std::unique_lock lk(queue_mutex);
  if (!worker_started) return;
  worker_stop = true;
  queue_cv.notify_all();
  queue_cv.wait(lk, [] { return !worker_alive; });
  worker_started = false;
}

void wait_qvvr_reports_posted() {
  std::unique_lock lk(queue_mutex);
  queue_cv.wait(lk, [] { return queued.empty() && !posting; });
}

std::uint64_t qvvr_reports_overflowed() {
  std::lock_guard lk(queue_mutex);
  return overflowed;
}
