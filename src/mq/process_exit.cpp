#include "mq/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/console_sink.h"

namespace {

std::mutex g_hooks_mutex;
std::function<void()> g_shutdown_hook;
std::function<void(int)> g_exit_fn;
std::atomic<bool> g_scheduled{false};

void default_exit(int status) {
  flush_console();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void set_consumer_shutdown_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_shutdown_hook = std::move(hook);
}

void set_process_exit_function(std::function<void(int)> fn) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_exit_fn = std::move(fn);
  g_scheduled = false;
}

bool schedule_process_exit(int status, std::chrono::milliseconds delay) {
  if (g_scheduled.exchange(true)) return false;
  try {
    std::thread([status, delay] {
      process_clock().sleep_for(delay, nullptr);
      std::function<void()> hook;
      std::function<void(int)> exit_fn;
      {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
        hook = g_shutdown_hook;
        exit_fn = g_exit_fn;
      }
      if (hook) {
        try {
          hook();
        } catch (...) {
          console_error("[process exit] consumer shutdown failed\n");
        }
      }
      if (exit_fn) exit_fn(status);
      else default_exit(status);
    }).detach();
  } catch (const std::system_error& e) {
    console_error(std::string("[process exit] the end of the process cannot be scheduled: ") + e.what());
    g_scheduled = false;
    return false;
  }
  return true;
}
