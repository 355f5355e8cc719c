// The annotated mutex, scoped lock and condition variable: what a thread
// shares with others is guarded by a Mutex, so the thread-safety build
// checks every access (GUARDED_BY on the data, REQUIRES/EXCLUDES on the
// functions), waits on a condition variable included.
//
//   Mutex mu_;
//   CondVar cv_;
//   std::deque<Item> queue_ GUARDED_BY(mu_);
//
//   void put(Item i) EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     queue_.push_back(std::move(i));
//     cv_.signal_all();
//   }
//   Item take() EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     while (queue_.empty()) cv_.wait(mu_);
//     ...
//   }
//
// A wait is written as a loop over its condition in the caller (the
// analysis sees the lock held there, which it cannot inside a predicate
// lambda). The timed waits say whether the time ran out; a spurious wake-up
// is possible, as with std::condition_variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the mutex is held here (it is, by the caller's
  // contract, in a way it cannot see).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` while waiting; holds it again on return.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when `timeout` passed without a signal.
  bool wait_for(Mutex& mu, std::chrono::milliseconds timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool signalled = cv_.wait_for(lk, timeout) == std::cv_status::no_timeout;
    lk.release();
    return signalled;
  }
  // False when `deadline` (steady clock) passed without a signal.
  bool wait_until(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool signalled = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return signalled;
  }
  void signal() { cv_.notify_one(); }
  void signal_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};
