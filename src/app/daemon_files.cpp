#include "app/daemon_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/atomic_file.h"
#include "core/console_sink.h"
#include "log/log.h"

namespace {

struct ConsoleFile {
  int fd;  // the standard stream's descriptor
  std::string path;
};

ConsoleFile g_files[2] = {{STDOUT_FILENO, {}}, {STDERR_FILENO, {}}};
std::string g_pid_path;  // written once by main before any thread, read at the stop
std::atomic<bool> g_redirected{false};

int open_console_file(const std::string& path) {
  // O_APPEND: the flushing thread and a writer whose buffer filled up both
  // write at the end. 0640: the console names terminals and addresses; it
  // stays with the operator's group.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

}  // namespace

void write_pid_file(const std::string& root, int index, int count) {
  const std::string dir = root + "/run";
  const std::string path = dir + "/velmora-" + std::to_string(index) + "_" + std::to_string(count) + ".pid";
  if (!create_directory_recursive(dir)) {
    console_error("[daemon] cannot create " + dir + ": no pid file");
    return;
  }
  const auto written = write_file_atomically(path, std::to_string(getpid()) + "\n");
  if (!written.ok) {
    console_error("[daemon] cannot write " + path + ": " + written.error);
    return;
  }
  g_pid_path = path;
}

void release_pid_file() {
  if (!g_pid_path.empty()) ::unlink(g_pid_path.c_str());
}

void redirect_console_to_files(const std::string& log_dir) {
  if (!create_directory_recursive(log_dir)) {
    console_error("[daemon] cannot create " + log_dir + ": the console stays where it was");
    return;
  }
  const std::string out_path = log_dir + "/console.out";
  const std::string err_path = log_dir + "/console.err";
  // Each start begins its own files; the previous start's are kept as .1
  // (the reason it ended is often their last line).
  for (const std::string& path : {out_path, err_path}) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) std::rename(path.c_str(), (path + ".1").c_str());
  }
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
