/*
 * Implements the bounded hand-over queue under one mutex: push appends a job unless the queue is
 * closed or full, take_all swaps out the whole batch, and open and close empty it so that no job
 * from an earlier run survives.
 */
#include "device/handover_queue.h"

#include <iostream>
#include <utility>

#include "log/terminal_lines.h"

HandoverQueue::Push HandoverQueue::push(HandoverJob job) {
  std::lock_guard lk(mu_);
  if (!open_) return Push::kClosed;
  // Only a stop may push the queue past its capacity.
  if (jobs_.size() >= capacity_ && job.kind != HandoverJob::kStop) {  // a stop is never dropped
    terminal_warn(job.device_id, "[Device " + job.device_id + "] Hand-over queue full, dropping " +
                  (job.kind == HandoverJob::kSend ? "frame" : "request") + "\n");
    return Push::kFull;
  }
  // Only the push onto an empty queue reports kFirst, so the loop is woken once per batch.
  const bool first = jobs_.empty();
  jobs_.push_back(std::move(job));
  return first ? Push::kFirst : Push::kQueued;
}

std::deque<HandoverJob> HandoverQueue::take_all() {
  std::lock_guard lk(mu_);
  return std::exchange(jobs_, {});
}

void HandoverQueue::open() {
  std::lock_guard lk(mu_);
  jobs_.clear();
  open_ = true;
}

void HandoverQueue::close() {
  std::lock_guard lk(mu_);
  jobs_.clear();
  open_ = false;
}
