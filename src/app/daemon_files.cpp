#include "app/daemon_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console_sink.h"
#include "log/log.h"

namespace {

struct ConsoleFile {
  int fd;  // the standard stream's descriptor
  std::string path;
};

ConsoleFile g_files[2] = {{STDOUT_FILENO, {}}, {STDERR_FILENO, {}}};
std::atomic<bool> g_redirected{false};

int open_console_file(const std::string& path) {
  // O_APPEND: the flushing thread and a writer whose buffer filled up both
  // write at the end. 0640: the console names terminals and addresses; it
  // stays with the operator's group.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// The claimed pid file: its open descriptor carries the lock.
struct PidFile {
  int fd = -1;
  std::string path;
};
PidFile g_pid_file;

bool same_file(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  return fstat(fd, &open_st) == 0 && stat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

// The pid a pid file names, or 0.
long pid_in(int fd) {
  char buf[32] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return end != buf && pid > 0 ? pid : 0;
}

std::string errno_text() { return std::strerror(errno); }

// Each start's console files move aside under names of their own, so that
// neither the next start nor its size rotation replaces the lines that say
// why the start before ended.
void keep_previous_start(const std::string& path) {
  struct stat st {};
  const bool current = stat(path.c_str(), &st) == 0;
  const bool older = stat((path + ".1").c_str(), &st) == 0;
  if (!current && !older) return;
  std::remove((path + ".prev").c_str());
  std::remove((path + ".prev.1").c_str());
  if (current) std::rename(path.c_str(), (path + ".prev").c_str());
  if (older) std::rename((path + ".1").c_str(), (path + ".prev.1").c_str());
}

}  // namespace

std::string pid_file_path(const std::string& root, int index, int count) {
  return root + "/run/velmora-" + std::to_string(index) + "_" + std::to_string(count) + ".pid";
}

PidFileClaim claim_pid_file(const std::string& root, int index, int count, std::string* line) {
  const std::string dir = root + "/run";
  const std::string path = pid_file_path(root, index, count);
  const auto say = [&](std::string text) {
    if (line) *line = std::move(text);
  };
  say({});
  if (!create_directory_recursive(dir)) {
    say("[daemon] cannot create " + dir + " for the pid file");
    return PidFileClaim::kFailed;
  }
  // A process that ends between our open and our lock may have removed the
  // file: the lock is then on a name nobody finds. Open again until the
  // locked file is the one at the path.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      say("[daemon] cannot open " + path + ": " + errno_text());
      return PidFileClaim::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const long running = pid_in(fd);
      close(fd);
      if (err != EWOULDBLOCK) {
        say("[daemon] cannot lock " + path + ": " + std::strerror(err));
        return PidFileClaim::kFailed;
      }
      say(running > 0 ? "velmora is already running as pid " + std::to_string(running) + " (" + path + ")"
                      : "velmora is already running (" + path + " is locked)");
      return PidFileClaim::kRunning;
    }
    if (!same_file(fd, path)) {
      close(fd);
      continue;
    }
    // Nobody holds the lock: a pid in the file is of a process that ended
    // without an orderly stop (killed, crashed, the machine went down).
    if (const long stale = pid_in(fd); stale > 0) {
      say("[daemon] " + path + " names pid " + std::to_string(stale) + ", which is no longer running: taken over");
    }
    g_pid_file = PidFile{fd, path};
    return PidFileClaim::kClaimed;
  }
  say("[daemon] cannot lock " + path + ": it is replaced again and again");
  return PidFileClaim::kFailed;
}

bool write_pid_file(std::string* error) {
  if (g_pid_file.fd < 0) {
    if (error) *error = "no pid file claimed";
    return false;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(g_pid_file.fd, 0) != 0 ||
      pwrite(g_pid_file.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    if (error) *error = "cannot write " + g_pid_file.path + ": " + errno_text();
    return false;
  }
  return true;
}

void release_pid_file() {
  if (g_pid_file.fd < 0) return;
  // Unlinked before the lock goes: a start that finds the file free then
  // makes a new one rather than writing into the one removed here.
  if (same_file(g_pid_file.fd, g_pid_file.path)) unlink(g_pid_file.path.c_str());
  close(g_pid_file.fd);
  g_pid_file = PidFile{};
}

void redirect_console_to_files(const std::string& log_dir) {
  if (!create_directory_recursive(log_dir)) {
    console_error("[daemon] cannot create " + log_dir + ": the console stays where it was");
    return;
  }
  const std::string out_path = log_dir + "/console.out";
  const std::string err_path = log_dir + "/console.err";
  for (const std::string& path : {out_path, err_path}) keep_previous_start(path);
  const int out = open_console_file(out_path);
  const int err = out < 0 ? -1 : open_console_file(err_path);
  if (out < 0 || err < 0) {
    console_error("[daemon] cannot open " + (out < 0 ? out_path : err_path) + ": " + std::strerror(errno) +
                  "; the console stays where it was");
    if (out >= 0) close(out);
    return;
  }
  console_line("[daemon] console output goes on in " + out_path + " and " + err_path);
  // Everything printed so far goes to the starting streams before they are replaced.
  flush_console();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  close(out);
  close(err);
  g_files[0].path = out_path;
  g_files[1].path = err_path;
  g_redirected.store(true, std::memory_order_release);
}

void rotate_console_files() {
  if (!g_redirected.load(std::memory_order_acquire)) return;
  for (const ConsoleFile& f : g_files) {
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= kConsoleFileLimit) continue;
    // A line written between the rename and dup2 lands at the end of the
    // older file: nothing is lost.
    if (std::rename(f.path.c_str(), (f.path + ".1").c_str()) != 0) continue;
    const int fd = open_console_file(f.path);
    if (fd < 0) {
      // No new file (a full disk, a changed mode): start the old one anew
      // rather than let it grow.
      if (ftruncate(f.fd, 0) != 0) {
        // nothing more to try; the next pass tries again
      }
      continue;
    }
    dup2(fd, f.fd);
    close(fd);
  }
}
