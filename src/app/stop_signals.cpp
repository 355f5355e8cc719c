#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "core/console_sink.h"
#include "core/stop_request.h"

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

[[noreturn]] void end_at_once(int sig) {
  console_error("[stop] " + signal_name(sig) + " during the orderly stop: the process ends at once");
  flush_console();
  std::fflush(nullptr);
  // The signal's own default action, so whoever waits sees it killed by
  // that signal: only this thread has it unblocked.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void watch_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (!request_stop(0, signal_name(sig))) end_at_once(sig);
        console_line("[stop] " + signal_name(sig) + " received: orderly stop");
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without the watcher the signals would stay blocked for good: they
    // keep their default action instead.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    console_error(std::string("[stop] cannot start the signal watcher (") + e.what() +
                  "): stop signals end the process at once");
  }
}
