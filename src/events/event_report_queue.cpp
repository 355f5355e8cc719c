#include "events/event_report_queue.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/console_sink.h"
#include "events/event_cache.h"
#include "events/event_cache_files.h"
#include "log/log.h"

namespace {

enum class Mode { Direct, Running, Stopped };

// Read on every queued report; changed only by start and stop.
std::atomic<Mode> g_mode{Mode::Direct};
Mutex g_start_mu;  // one start or stop at a time

void bind_cache() { qvvr_cache().bind(qvvr_cache_dir(), qvvr_bad_dir(), qvvr_cache_owner()); }

// The files of an earlier run into the index.
void load_cache() {
  QvvrCache& cache = qvvr_cache();
  std::string dir;
  std::string owner;
  if (!cache.begin_load(dir, owner)) return;
  QvvrCacheScan scan = scan_qvvr_cache_dir(dir, owner);
  const std::size_t own = scan.own.size();
  const std::size_t taken = scan.taken_over;
  const std::size_t others = scan.others;
  cache.end_load(std::move(scan));
  if (own != 0 || others != 0) {
    console_line("[qvvr] " + std::to_string(own) + " cached event report(s) of " + owner + " read from " + dir + " (" +
                 std::to_string(taken) + " taken over from an earlier front; " + std::to_string(others) +
                 " of other processes left to them)");
  }
}

// What escapes one turn of a worker is told, and the worker goes on: a
// report is never worth the worker.
void say_caught(const char* worker, const char* what) {
  const std::string line = std::string("[") + worker + "] " + what + ": caught, the worker goes on";
  console_error(line);
  log_error("process", line.c_str());
}

void writer_main(std::uint64_t generation) {
  QvvrCache& cache = qvvr_cache();
  try {
    load_cache();
  } catch (const std::exception& e) {
    say_caught("qvvr writer", e.what());
  }
  QvvrWriteWork work;
  std::vector<AtomicWriteResult> results;
  for (;;) {
    bool taken = false;
    try {
      if (!cache.take_write_work(work, generation)) break;
      taken = true;
      results.clear();
      results.reserve(work.writes.size());
      for (const QvvrWrite& w : work.writes) {
        results.push_back(write_qvvr_cache_file(work.dir, w.file, w.report != nullptr ? w.report->text : ""));
      }
      for (const std::string& f : work.unlinks) ::unlink((work.dir + f).c_str());
      taken = false;
      cache.write_work_done(work, results);
    } catch (const std::exception& e) {
      say_caught("qvvr writer", e.what());
      // The writes not done count as failed: their reports are held in
      // memory and posted from there.
      if (taken) cache.write_work_done(work, results);
    } catch (...) {
      say_caught("qvvr writer", "unknown exception");
      if (taken) cache.write_work_done(work, results);
    }
  }
  cache.worker_ended();
}

// Posts one job on the poster. False when a stop gave up on this worker
// while it posted: it must end without touching anything more.
bool post_job(QvvrCache& cache, const QvvrPostJob& job, std::uint64_t generation, bool& claimed, bool& in_post) {
  std::string text;
  if (!qvvr_job_text(job, text)) {
    claimed = false;
    return true;
  }
  say_qvvr_post(job, text);
  if (!cache.set_posting(generation, true)) {
    claimed = false;
    cache.unclaim(job);
    return true;
  }
  in_post = true;
  const QvvrAttempt attempt = send_qvvr_report(job, text);
  in_post = false;
  if (!cache.set_posting(generation, false)) return false;
  finish_qvvr_post(job, attempt, true);
  claimed = false;
  return true;
}

void poster_main(std::uint64_t generation) {
  QvvrCache& cache = qvvr_cache();
  for (;;) {
    std::optional<QvvrPostJob> job;
    bool claimed = false;
    bool in_post = false;
    try {
      job = cache.next_job(true, generation);
      if (!job) break;
      claimed = true;
      if (!post_job(cache, *job, generation, claimed, in_post)) return;
      continue;
    } catch (const std::exception& e) {
      say_caught("qvvr poster", e.what());
    } catch (...) {
      say_caught("qvvr poster", "unknown exception");
    }
    // The job that failed counts as refused: it stays, and the back-off
    // keeps a fault that repeats from spinning.
    try {
      if (in_post && !cache.set_posting(generation, false)) return;
      if (claimed) {
        cache.post_done(*job, false);
        cache.end_job();
      }
    } catch (...) {
    }
  }
  cache.worker_ended();
}

}  // namespace

void queue_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                       int dis_kind, int phase, const std::string& wavepath) {
  if (dev_id.empty()) {
    console_line("dev_id is null");
    return;
  }
  auto report =
      std::make_shared<const QvvrReport>(make_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath));
  switch (g_mode.load()) {
    case Mode::Running:
      qvvr_cache().add(std::move(report));
      return;
    case Mode::Stopped: {
      // No poster any more: on disk for the next start.
      QvvrCache& cache = qvvr_cache();
      std::string file;
      const std::uint64_t seq = cache.add(report, QvvrAdd::WriteHere, &file);
      cache.written(report->event, seq, write_qvvr_cache_file(cache.dir(), file, report->text));
      remove_unneeded_qvvr_files_here();
      return;
    }
    case Mode::Direct:
      post_qvvr_report(*report);
      return;
  }
}

void start_qvvr_report_worker() {
  MutexLock lock(g_start_mu);
  if (g_mode.load() == Mode::Running) return;
  bind_cache();
  QvvrCache& cache = qvvr_cache();
  const std::uint64_t generation = cache.begin_generation();
  // Both live as long as they need: never joined (a stop may give up on
  // the poster), and everything they touch outlives the process's statics.
  // A thread the system refuses ends the start-up with a line naming it.
  try {
    cache.worker_started();
    std::thread(writer_main, generation).detach();
    cache.worker_started();
    std::thread(poster_main, generation).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("cannot start the event report threads: ") + e.what());
  }
  g_mode.store(Mode::Running);
}

void stop_qvvr_report_worker(std::chrono::milliseconds bound) {
  MutexLock lock(g_start_mu);
  if (g_mode.load() != Mode::Running) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  QvvrCache& cache = qvvr_cache();
  g_mode.store(Mode::Stopped);
  cache.request_stop();
  if (!cache.wait_workers_ended(deadline)) {
    console_error("[qvvr] event-report workers not ended within " + std::to_string(bound.count()) +
                  " ms; a post under way was given up, its report stays cached");
  }
}

void post_queued_qvvr_reports_on_caller_for_test() {
  MutexLock lock(g_start_mu);
  if (g_mode.load() == Mode::Stopped) g_mode.store(Mode::Direct);
}

void forget_cached_qvvr_reports_for_test() {
  MutexLock lock(g_start_mu);
  if (g_mode.load() != Mode::Running) qvvr_cache().clear();
}

bool qvvr_report_worker_running() { return g_mode.load() == Mode::Running; }

std::size_t qvvr_reports_cached() { return qvvr_cache().size(); }

std::vector<std::shared_ptr<const QvvrReport>> cached_qvvr_reports_snapshot() {
  load_qvvr_cache_here();  // before the workers start: what the disk holds
  std::vector<std::shared_ptr<const QvvrReport>> out;
  for (auto& [made, path] : qvvr_cache().snapshot()) {
    if (made != nullptr) {
      out.push_back(std::move(made));
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) continue;
    auto report = std::make_shared<QvvrReport>();
    report->text = std::move(text);
    out.push_back(std::move(report));
  }
  return out;
}

bool wait_qvvr_reports_posted(std::chrono::milliseconds limit) { return qvvr_cache().wait_settled(limit); }

void load_qvvr_cache_here() {
  if (g_mode.load() == Mode::Running) return;
  bind_cache();
  load_cache();
}

void remove_unneeded_qvvr_files_here() {
  if (g_mode.load() == Mode::Running) return;
  QvvrCache& cache = qvvr_cache();
  const std::string dir = cache.dir();
  for (const std::string& f : cache.take_unlinks()) ::unlink((dir + f).c_str());
}

void resend_qvvr_cache_if_pending() {
  load_qvvr_cache_here();
  QvvrCache& cache = qvvr_cache();
  const bool poster_runs = qvvr_report_worker_running();
  while (std::optional<QvvrPostJob> job = cache.next_job(false, 0)) {
    std::string text;
    if (!qvvr_job_text(*job, text)) continue;
    say_qvvr_post(*job, text);
    const QvvrAttempt attempt = send_qvvr_report(*job, text);
    finish_qvvr_post(*job, attempt, poster_runs);
    if (attempt.answer != QvvrAnswer::Delivered) break;
  }
  remove_unneeded_qvvr_files_here();
}
