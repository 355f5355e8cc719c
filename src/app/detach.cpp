#include "app/detach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/console_sink.h"

namespace {

constexpr const char* kDaemonWorkdir = "/StationApp/bin/";
constexpr char kReady = 'R';

// The daemon's end of the pipe the launcher waits on.
int g_ready_fd = -1;

[[noreturn]] void leave(int status) {
  flush_console();
  std::fflush(nullptr);
  _exit(status);
}

// The launcher: waits for the daemon's word, then returns what it says.
[[noreturn]] void wait_for_daemon(pid_t middle, int ready_fd) {
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  char word = 0;
  ssize_t n = 0;
  do {
    n = read(ready_fd, &word, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && word == kReady) _exit(0);
  console_error("velmora: the daemon ended before it was ready; see the lines above");
  leave(1);
}

}  // namespace

void enter_daemon_directory() {
  // Where the installation is missing the process stays where it was
  // started; its parent directory is then the installation root.
  if (chdir(kDaemonWorkdir) != 0) {
    // ignored on purpose
  }
}

void init_daemon() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    console_error(std::string("velmora: cannot detach: pipe: ") + std::strerror(errno));
    leave(1);
  }
  // Nothing buffered may be written twice, by the launcher and the daemon.
  flush_console();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    console_error(std::string("velmora: cannot detach: fork: ") + std::strerror(errno));
    leave(1);
  }
  if (pid > 0) {
    close(fds[1]);
    wait_for_daemon(pid, fds[0]);
  }
  close(fds[0]);
  setsid();
  pid = fork();
  if (pid < 0) {
    console_error(std::string("velmora: cannot detach: fork: ") + std::strerror(errno));
    leave(1);
  }
  if (pid > 0) _exit(0);
  // Files and directories the front hands over to other programs (ledger
  // updates, trigger and event caches) must not be world-writable.
  umask(022);
  g_ready_fd = fds[1];
}

void daemon_ready() {
  if (g_ready_fd < 0) return;
  const char word = kReady;
  // The launcher may be gone (killed while it waited): SIGPIPE is ignored
  // by then, and the write's failure changes nothing.
  if (write(g_ready_fd, &word, 1) != 1) {
    // nobody to tell
  }
  close(g_ready_fd);
  g_ready_fd = -1;
}
