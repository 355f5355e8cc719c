/*
 * Keeps the first stop request's status, reason and moment under g_mu; later requests are refused.
 * g_requested is stored with release after the fields are set, and stop_flag lets sleeps poll it
 * without the mutex.
 */
#include "core/stop_request.h"

#include "core/clock.h"
#include "core/mutex.h"

namespace {

std::atomic<bool> g_requested{false};
Mutex g_mu;
int g_status GUARDED_BY(g_mu) = 0;
std::string g_reason GUARDED_BY(g_mu);
std::uint64_t g_at_ms GUARDED_BY(g_mu) = 0;

}  // namespace

bool request_stop(int exit_status, const std::string& why) {
  // The time is read before the lock, so it marks when the request arrived rather than when the
  // mutex was free.
  const std::uint64_t now = process_clock().monotonic_ms();
  {
    MutexLock lock(g_mu);
    if (g_requested.load(std::memory_order_relaxed)) return false;
    g_status = exit_status;
    g_reason = why;
    g_at_ms = now;
    g_requested.store(true, std::memory_order_release);
  }
  // Called after g_mu is released.
  wake_sleepers();
  return true;
}

const std::atomic<bool>& stop_flag() { return g_requested; }

int stop_exit_status() {
  MutexLock lock(g_mu);
  return g_status;
}

std::string stop_reason() {
  MutexLock lock(g_mu);
  return g_reason;
}

std::uint64_t stop_requested_at_ms() {
  MutexLock lock(g_mu);
  return g_at_ms;
}

void reset_stop_request_for_test() {
  MutexLock lock(g_mu);
  g_requested.store(false);
  g_status = 0;
  g_reason.clear();
  g_at_ms = 0;
}
