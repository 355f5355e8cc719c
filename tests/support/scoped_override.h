// Test helpers that put a process-wide setting in for one scope and restore
// what was there before, also when an assertion ends the test early:
//
//   ScopedOverride topic(TOPIC_STAT, std::string("stat_topic"));
//   ScopedOverride index(g_front_seg_index);          // saves only: restored at the end
//   ScopedClock clock(fake);                          // process_clock() is `fake`
#pragma once

#include <atomic>
#include <utility>

#include "core/clock.h"

template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(T& var, T value) : var_(var), saved_(var) { var_ = std::move(value); }
  explicit ScopedOverride(T& var) : var_(var), saved_(var) {}
  ~ScopedOverride() { var_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& var_;
  T saved_;
};

template <typename T>
class ScopedOverride<std::atomic<T>> {
 public:
  ScopedOverride(std::atomic<T>& var, T value) : var_(var), saved_(var.load()) { var_ = value; }
  explicit ScopedOverride(std::atomic<T>& var) : var_(var), saved_(var.load()) {}
  ~ScopedOverride() { var_ = saved_; }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::atomic<T>& var_;
  T saved_;
};

// Deduction for ScopedOverride x(TOPIC_STAT, "text"): the variable's type wins.
template <typename T, typename U>
ScopedOverride(T&, U) -> ScopedOverride<T>;

class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { set_process_clock(&clock); }
  ~ScopedClock() { set_process_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
