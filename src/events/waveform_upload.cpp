#include "events/waveform_upload.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/device_text.h"
#include "core/ledger_records.h"
#include "core/mutex.h"
#include "core/worker_run.h"
#include "events/event_report_queue.h"
#include "events/waveform_groups.h"
#include "events/waveform_store.h"
#include "ledger/web_client.h"
#include "log/log.h"

namespace {

// Longest sleep of an idle worker; it is woken when a group pairs, so this
// only bounds the cost of a wake-up that never came.
constexpr std::uint64_t kIdleWaitMs = 60000;
// Pause after an exception escaped a step, so one that repeats does not spin.
constexpr std::uint64_t kPauseAfterExceptionMs = 1000;
// How long an attempt waits for its group's record to be written before it
// uploads anyway (a slow disk delays, never blocks, it).
constexpr std::chrono::milliseconds kRecordWrittenWait{2000};
// While a stop is asked and the ledger is busy, how often it is tried again.
constexpr std::chrono::milliseconds kLedgerRetry{5};

Mutex uploader_mutex;
QvvrUploader test_uploader GUARDED_BY(uploader_mutex);

// The upload workers, each with a run of its own (core/worker_run.h): a
// start fills this, a stop empties it. Never destroyed (a thread left behind
// by a stop may still look at its run).
struct Pool {
  Mutex mu;
  std::vector<std::shared_ptr<WorkerRun>> runs GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
};
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Takes ledgermtx for a step; false (not taken) once a stop is asked while
// another thread holds it, so a stop never waits for the ledger's users.
bool lock_ledger(WorkerRun* run) TRY_ACQUIRE(true, ledgermtx) {
  if (run == nullptr) {
    ledgermtx.lock();
    return true;
  }
  for (;;) {
    if (ledgermtx.try_lock()) return true;
    MutexLock lock(run->mu);
    if (run->stop) return false;
    run->cv.wait_for(run->mu, kLedgerRetry);
  }
}

// Where the files of one attempt go: the route and the test seam as they
// were when the attempt began (nothing global is read during the upload).
struct UploadRoute {
  std::string url;
  QvvrUploader uploader;
  const std::atomic<bool>* cancel = nullptr;
};

UploadRoute current_route(WorkerRun* run) {
  UploadRoute route;
  route.url = WEB_FILEUPLOAD;
  {
    MutexLock lock(uploader_mutex);
    route.uploader = test_uploader;
  }
  route.cancel = run != nullptr ? &run->cancel : nullptr;
  return route;
}

void upload_one(const UploadRoute& route, const std::string& local, const std::string& remote, std::string& wavepath) {
  if (route.uploader) {
    route.uploader(local, remote, wavepath);
  } else {
    SendFileWeb(route.url, local, remote, wavepath, waveform_upload_limits(route.cancel));
  }
}

bool cancelled(const UploadRoute& route) { return route.cancel != nullptr && route.cancel->load(); }

bool send_all(const UploadRoute& route, const std::vector<std::string>& files, std::string& wavepath) {
  std::string common;
  std::size_t sent = 0;
  bool ok = true;
  for (const std::string& entry : files) {
    std::string result;
    // A name in GBK goes up, and is reported, under its UTF-8 name.
    const std::string remote = "comtrade/" + device_text_to_utf8(entry);
    upload_one(route, entry, remote, result);
    if (cancelled(route)) return false;
    if (result.empty()) {
      console_error("[SOEFileWeb] Warning: first send failed for file: " + entry + ", retrying...\n");
      upload_one(route, entry, remote, result);
      if (cancelled(route)) return false;
      if (result.empty()) {
        console_error("[SOEFileWeb] Failed: wavepath empty for file: " + entry + "\n");
        ok = false;
        break;
      }
    }
    if (sent == 0) {
      common = result;
    } else if (result != common) {
      console_error("[SOEFileWeb] Mismatch wavepath: " + result + " vs " + common + "\n");
      ok = false;
      break;
    }
    ++sent;
  }
  if (!ok) {
    console_error("[SOEFileWeb] Failed to send all qvvr files. Sent: " + std::to_string(sent) +
                  ", Expected: " + std::to_string(files.size()) + "\n");
    return false;
  }
  wavepath = common;
  console_line("[SOEFileWeb] Success: all files sent for qfile. Wavepath = " + wavepath + "\n");
  return true;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The "uploading" mark of one attempt: unless the attempt ended as a
// success, leaving the scope (a failure, a cancel, an exception) clears it
// and sets the group's next attempt. During a stop it is cleared only when
// the ledger is free at once: the process is ending and the mark with it.
class UploadingMark {
 public:
  UploadingMark(const WaveformUpload& up, WorkerRun* run) : up_(up), run_(run) {}
  ~UploadingMark() {
    if (!done_) release();
  }
  UploadingMark(const UploadingMark&) = delete;
  UploadingMark& operator=(const UploadingMark&) = delete;
  void finished() { done_ = true; }

 private:
  void release() {
    if (!lock_ledger(run_)) return;
    FailedUpload failed;
    {
      std::lock_guard lk(ledgermtx, std::adopt_lock);
      SharedSection shared(run_);
      if (!shared) return;
      failed = fail_waveform_upload_locked(up_.group_id, process_clock().monotonic_ms());
    }
    if (failed.failures == 0 || stop_asked(run_)) return;
    console_error("[SOEFileWeb] upload of the waveform files of " + up_.dev_id + " (" +
                  base_name(up_.files.empty() ? std::string() : up_.files.front()) + ") failed " +
                  std::to_string(failed.failures) + " time(s); files kept, next try in " +
                  std::to_string(failed.wait_ms / 1000) + " s");
  }

  const WaveformUpload& up_;
  WorkerRun* run_;
  bool done_ = false;
};

// What follows a successful upload, in this order: the event reported with
// the wave path, then, once that report is on disk, the group's record
// dropped and its local files removed. False when the report is not on disk
// in time: the record and the files stay for a later upload.
bool finish_uploaded_group(const WaveformUpload& up, const std::string& wavepath) {
  // The record and the files go only once the report with the wave path is
  // on disk: a crash before that uploads and reports the event again after
  // the restart rather than never.
  if (!queue_qvvr_report_kept(up.dev_id, static_cast<uint16_t>(up.cpu), up.event.amp, up.event.per,
                              static_cast<int64_t>(up.event.time), up.event.type, up.event.phase, wavepath,
                              std::chrono::seconds(10))) {
    console_error("[SOEFileWeb] the event report with the wave path of " + up.dev_id +
                  " is not on disk yet; its waveform record and files are kept until a later upload");
    return false;
  }
  if (!up.record.empty()) drop_waveform_record(up.record);
  settle_waveform_records();
  for (const std::string& p : up.files) {
    if (std::remove(p.c_str()) == 0) {
      console_line("[Cleanup] Deleted uploaded file: " + p + "\n");
    } else {
      console_error("[Cleanup] Failed to delete file: " + p + "\n");
    }
  }
  return true;
}

// One attempt: false when none was due (or a stop was asked).
bool upload_step(WorkerRun* run) {
  std::optional<WaveformUpload> up;
  UploadRoute route;
  if (!lock_ledger(run)) return false;
  {
    std::lock_guard lk(ledgermtx, std::adopt_lock);
    SharedSection shared(run);
    if (!shared) return false;
    up = take_due_waveform_upload_locked(process_clock().monotonic_ms());
    if (!up) return false;
    route = current_route(run);
  }
  UploadingMark mark(*up, run);
  // The group is on disk before its upload is tried, so what a restart
  // needs never depends on how the upload ends.
  if (!up->record.empty()) wait_waveform_record_written(up->record, kRecordWrittenWait);
  std::string wavepath;
  if (!send_all(route, up->files, wavepath)) return !stop_asked(run);

  if (!lock_ledger(run)) return false;
  {
    std::lock_guard lk(ledgermtx, std::adopt_lock);
    SharedSection shared(run);
    if (!shared) return false;
    finish_waveform_upload_locked(up->group_id);
    mark.finished();
  }
  {
    SharedSection shared(run);
    if (!shared) return false;
    if (!finish_uploaded_group(*up, wavepath)) return true;
  }
  // Groups in back-off are due now (the route is back): the idle workers
  // take them too.
  wake_waveform_upload_worker();
  return true;
}

// Waits `ms`, or less when a stop comes or (with `woken_at`) a wake-up
// since; false on a stop.
bool wait_a_while(WorkerRun* run, std::optional<std::uint64_t> woken_at, std::uint64_t ms) EXCLUDES(run->mu) {
  const std::uint64_t until = process_clock().monotonic_ms() + ms;
  MutexLock lock(run->mu);
  while (!run->stop && (!woken_at || run->wakes == *woken_at)) {
    const std::uint64_t now = process_clock().monotonic_ms();
    if (now >= until) break;
    run->cv.wait_for(run->mu, std::chrono::milliseconds(until - now));
  }
  return !run->stop;
}

// One round: every due upload, then asleep until a group pairs, the
// earliest back-off ends or a stop comes. False on a stop.
bool worker_round(WorkerRun* run) {
  std::uint64_t woken_at = 0;
  {
    MutexLock lock(run->mu);
    if (run->stop) return false;
    woken_at = run->wakes;
  }
  while (upload_step(run)) {
  }
  std::uint64_t wait = kIdleWaitMs;
  if (!lock_ledger(run)) return false;
  {
    std::lock_guard lk(ledgermtx, std::adopt_lock);
    SharedSection shared(run);
    if (!shared) return false;
    if (const auto due = next_waveform_upload_ms_locked()) {
      const std::uint64_t now = process_clock().monotonic_ms();
      wait = std::min(wait, *due > now ? *due - now : 0);
    }
  }
  return wait_a_while(run, woken_at, wait);
}

void report_exception(WorkerRun* run, const std::string& what) {
  console_error("[waveform upload] caught: " + what + "; the worker goes on");
  SharedSection shared(run);
  if (!shared) return;
  log_format(log_error, "process", kLogTextBytes, "【ERROR】暂态录波上送线程异常:%s,线程继续运行", what.c_str());
}

void worker_main(std::shared_ptr<WorkerRun> owned) {
  WorkerRun* run = owned.get();
  for (;;) {
    try {
      if (!worker_round(run)) break;
      continue;
    } catch (const std::exception& e) {
      report_exception(run, e.what());
    } catch (...) {
      report_exception(run, "an exception of unknown type");
    }
    if (!wait_a_while(run, std::nullopt, kPauseAfterExceptionMs)) break;
  }
  mark_worker_ended(*run);
}

}  // namespace

bool SendAllQvvrFiles(const std::vector<std::string>& files, std::string& wavepath) {
  return send_all(current_route(nullptr), files, wavepath);
}

void set_qvvr_uploader_for_test(QvvrUploader uploader) {
  MutexLock lock(uploader_mutex);
  test_uploader = std::move(uploader);
}

bool run_due_waveform_upload() { return upload_step(nullptr); }

void wake_waveform_upload_worker() {
  Pool& p = pool();
  MutexLock lock(p.mu);
  for (const std::shared_ptr<WorkerRun>& run : p.runs) {
    MutexLock run_lock(run->mu);
    ++run->wakes;
    run->cv.signal_all();
  }
}

int waveform_upload_worker_count() { return std::clamp(UPLOAD_WORKERS, 1, kMaxWaveformUploadWorkers); }

void start_waveform_upload_worker() {
  Pool& p = pool();
  {
    MutexLock lock(p.mu);
    if (!p.runs.empty()) return;
  }
  set_waveform_upload_due_listener(&wake_waveform_upload_worker);
  restore_waveform_groups();
  start_waveform_record_writer();
  const int count = waveform_upload_worker_count();
  if (count != UPLOAD_WORKERS)
    console_error("【WARN】front.cfg: Http.UploadWorkers = " + std::to_string(UPLOAD_WORKERS) + " is outside 1.." +
                  std::to_string(kMaxWaveformUploadWorkers) + "; " + std::to_string(count) + " upload workers run");
  MutexLock lock(p.mu);
  if (!p.runs.empty()) return;
  for (int i = 0; i < count; ++i) {
    auto run = std::make_shared<WorkerRun>();
    try {
      p.threads.emplace_back(worker_main, run);
    } catch (const std::system_error& e) {
      throw std::runtime_error(std::string("cannot start the waveform upload worker: ") + e.what());
    }
    p.runs.push_back(std::move(run));
  }
}

void stop_waveform_upload_worker(std::chrono::milliseconds bound) {
  const std::uint64_t start = process_clock().monotonic_ms();
  const std::uint64_t bound_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, bound.count()));
  std::vector<std::shared_ptr<WorkerRun>> runs;
  std::vector<std::thread> threads;
  {
    Pool& p = pool();
    MutexLock lock(p.mu);
    runs.swap(p.runs);
    threads.swap(p.threads);
  }
  // Every worker asked at once, so their uploads are cancelled together.
  for (const std::shared_ptr<WorkerRun>& run : runs) {
    MutexLock lock(run->mu);
    run->stop = true;
    run->cancel = true;
    run->cv.signal_all();
  }
  // Half the bound for the uploads; the rest is the record writer's.
  std::size_t left = 0;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (!end_worker_run(*runs[i], threads[i], start + bound_ms / 2)) ++left;
  if (left > 0)
    console_error("[waveform upload] " + std::to_string(left) + " upload(s) still under way after " +
                  std::to_string(bound_ms / 2) + " ms left behind; their groups are kept for the next start");
  const std::uint64_t used = process_clock().monotonic_ms() - start;
  stop_waveform_record_writer(std::chrono::milliseconds(used < bound_ms ? bound_ms - used : 0));
}
