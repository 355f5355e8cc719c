#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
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

// The line of a second signal, made before it is needed: ending at once
// allocates nothing.
const char* at_once_line(int sig) {
  switch (sig) {
    case SIGTERM: return "[stop] SIGTERM during the orderly stop: the process ends at once\n";
    case SIGINT: return "[stop] SIGINT during the orderly stop: the process ends at once\n";
    case SIGHUP: return "[stop] SIGHUP during the orderly stop: the process ends at once\n";
    default: return "[stop] a stop signal during the orderly stop: the process ends at once\n";
  }
}

// Takes no lock and allocates nothing: the stop may be waiting on the
// console (a full disk, a blocked pipe) or a thread may hold the console's
// or the allocator's locks, and this must end the process all the same. So
// the line goes straight to the error stream's descriptor (console.err),
// ahead of what the console still buffers, which is not written.
[[noreturn]] void end_at_once(int sig) {
  const char* line = at_once_line(sig);
  std::size_t left = std::strlen(line);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, line, left);
    if (n <= 0) break;
    line += n;
    left -= static_cast<std::size_t>(n);
  }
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
        // A stop runs already: this signal ends the process, taking no lock
        // on the way. The watcher writes no line of its own after the first
        // signal either (the stop says it), so a blocked console never
        // keeps it from taking the second.
        if (stop_requested() || !request_stop(0, signal_name(sig))) end_at_once(sig);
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
