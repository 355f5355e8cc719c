/*
 * Ends the process once, after a delay, on a detached thread. schedule_process_exit sets
 * g_scheduled, so only its first call starts a thread. That thread sleeps, then calls the function
 * given to set_process_exit_function or, when none is set, request_stop with the status.
 * set_process_exit_function clears g_scheduled again.
 */
#include "mq/process_exit.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/console_sink.h"
#include "core/mutex.h"
#include "core/stop_request.h"

namespace {

Mutex g_exit_mutex;
std::function<void(int)> g_exit_fn GUARDED_BY(g_exit_mutex);
std::atomic<bool> g_scheduled{false};

}  // namespace

void set_process_exit_function(std::function<void(int)> fn) {
  MutexLock lock(g_exit_mutex);
  g_exit_fn = std::move(fn);
  g_scheduled = false;
}

bool schedule_process_exit(int status, std::chrono::milliseconds delay) {
  if (g_scheduled.exchange(true)) return false;
  auto wait_then_end = [status, delay] {
    process_clock().sleep_for(delay, nullptr);
    std::function<void(int)> exit_fn;
    {
      MutexLock lock(g_exit_mutex);
      // Copied under the lock and called outside it.
      exit_fn = g_exit_fn;
    }
    if (exit_fn) {
      exit_fn(status);
    } else {
      request_stop(status, "the platform's delete command");
    }
  };
  try {
    std::thread(wait_then_end).detach();
  } catch (const std::system_error& e) {
    // No thread to wait on: the stop is asked for at once rather than never.
    console_error(std::string("[process exit] cannot start the waiting thread (") + e.what() +
                  "): the orderly stop begins now");
    request_stop(status, "the platform's delete command");
  }
  return true;
}
