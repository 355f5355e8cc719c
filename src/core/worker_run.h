// One run of a worker thread whose stop is bounded in time: the state the
// thread shares with whoever stops it. Both hold the run (a shared_ptr), so
// a thread that a stop leaves behind still has what it looks at.
//
// A stop asks the run to stop (and cancels a transfer that watches
// `cancel`), then waits for the thread until its bound. A thread that has
// not ended by then is left behind (detached) once it is outside its shared
// sections: the parts of its work that touch what the rest of the process
// owns (the ledger, the queues, the loggers), which may be gone once the
// process is past its stop. A left-behind thread enters no section again.
//
//   void worker_main(std::shared_ptr<WorkerRun> run) {
//     while (!stop_asked(run.get())) {
//       ... the slow part (an upload), outside any section ...
//       SharedSection shared(run.get());
//       if (!shared) break;  // left behind
//       ... answer, queue, log ...
//     }
//     mark_worker_ended(*run);
//   }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/mutex.h"

struct WorkerRun {
  Mutex mu;
  CondVar cv;
  bool stop GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;  // left behind: enters no section
  bool ended GUARDED_BY(mu) = false;
  bool in_shared GUARDED_BY(mu) = false;  // inside a SharedSection
  std::uint64_t wakes GUARDED_BY(mu) = 0;  // wake-ups asked for, so none is lost between two looks
  std::atomic<bool> cancel{false};         // set by the stop; read by a transfer's progress callback
};

// Where a worker keeps its current run and thread: a start fills it, a stop
// empties it. Made once and never destroyed (a thread left behind by a stop
// may still look at it).
template <class Run>
struct WorkerSlot {
  Mutex mu;
  std::shared_ptr<Run> run GUARDED_BY(mu);
  std::thread thread GUARDED_BY(mu);

  static WorkerSlot& instance() {
    static WorkerSlot* s = new WorkerSlot;
    return *s;
  }
};

// Whether a stop was asked (false for no run: a caller on its own thread).
bool stop_asked(WorkerRun* run) EXCLUDES(run->mu);

// The thread's last act: its run has ended.
void mark_worker_ended(WorkerRun& run) EXCLUDES(run.mu);

// The way into what the rest of the process owns; false (not entered) once
// the run was left behind. No run (nullptr): always entered.
class SharedSection {
 public:
  explicit SharedSection(WorkerRun* run);
  ~SharedSection();
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  WorkerRun* run_;
  bool entered_;
};

// Stops the run: asks it to stop, cancels, wakes it, and waits for it to
// end until `until_ms` (process_clock().monotonic_ms()). True when it ended
// and `thread` was joined; false when it was left behind and `thread`
// detached (the caller says so in a line).
bool end_worker_run(WorkerRun& run, std::thread& thread, std::uint64_t until_ms) EXCLUDES(run.mu);
