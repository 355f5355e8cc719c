/*
 * Carries out the stop handshake on the WorkerRun's mutex and condition variable. end_worker_run
 * sets stop and cancel, then waits for `ended` until the deadline. If the thread is still running,
 * it waits for any SharedSection to close, then sets `abandoned` so no new section opens. The
 * thread is joined when it ended and detached otherwise.
 */
#include "core/worker_run.h"

#include <chrono>

#include "core/clock.h"

bool stop_asked(WorkerRun* run) {
  if (run == nullptr) return false;
  MutexLock lock(run->mu);
  return run->stop;
}

void mark_worker_ended(WorkerRun& run) {
  MutexLock lock(run.mu);
  run.ended = true;
  run.cv.signal_all();
}

// entered_ starts true so that a null run, meaning a caller on its own thread, always enters.
SharedSection::SharedSection(WorkerRun* run) : run_(run), entered_(true) {
  if (run_ == nullptr) return;
  MutexLock lock(run_->mu);
  entered_ = !run_->abandoned;
  if (entered_) run_->in_shared = true;
}

SharedSection::~SharedSection() {
  if (run_ == nullptr || !entered_) return;
  MutexLock lock(run_->mu);
  run_->in_shared = false;
  run_->cv.signal_all();
}

bool end_worker_run(WorkerRun& run, std::thread& thread, std::uint64_t until_ms) {
  bool ended = false;
  {
    MutexLock lock(run.mu);
    run.stop = true;
    run.cancel = true;
    run.cv.signal_all();
    while (!run.ended) {
      const std::uint64_t now = process_clock().monotonic_ms();
      // The loop re-checks after every wake. With until_ms 5000 and now 4800, it waits at most 200
      // ms more.
      if (now >= until_ms) break;
      run.cv.wait_for(run.mu, std::chrono::milliseconds(until_ms - now));
    }
    ended = run.ended;
    if (!ended) {
      // A section is short (no network in it): waited for, then left behind.
      while (run.in_shared) run.cv.wait(run.mu);
      run.abandoned = true;
    }
  }
  // A thread that is not joinable is neither joined nor detached; only the result is reported.
  if (!thread.joinable()) return ended;
  if (ended) {
    thread.join();
  } else {
    thread.detach();
  }
  return ended;
}
