/*
 * Replaces a file by writing a uniquely named temporary beside it, made unique by the pid and a
 * process-wide counter. The temporary is written fully, fsync'ed, closed and renamed over the
 * target, then the directory is synced. Each failing step before the rename closes and unlinks the
 * temporary and returns strerror text. A test switch makes every write fail with a set reason
 * before the disk is touched. All temporaries share one name pattern, so is_atomic_write_temporary
 * can recognise them and the stale sweep can find those whose writer pid no longer exists.
 */
#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/file_ops.h"

namespace {

std::mutex g_fail_mu;
std::string g_fail_reason;
// This flag is read without the mutex on every write, so the normal path takes no lock; the reason
// text itself is read only under g_fail_mu.
std::atomic<bool> g_fail{false};
// Numbers the temporaries within the process, so two threads writing the same path at once get
// different temporary names.
std::atomic<unsigned> g_counter{0};

std::string failed(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The pid of a temporary's name ("<name>.tmp.<pid>.<n>"), or 0.
pid_t temporary_owner(std::string_view name) {
  // This is only called on names that is_atomic_write_temporary accepted, so ".tmp." is present.
  // For "state.tmp.4123.7" the digits before the next dot give 4123.
  const auto tmp = name.rfind(".tmp.");
  const std::string_view rest = name.substr(tmp + 5);
  const std::string digits(rest.substr(0, rest.find('.')));
  const long pid = std::strtol(digits.c_str(), nullptr, 10);
  // A pid outside 1 to 2^30-1 yields 0, which the sweep treats as having no live owner.
  return pid > 0 && pid < (1L << 30) ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

void set_atomic_write_failure_for_test(const char* reason) {
  std::lock_guard lk(g_fail_mu);
  g_fail_reason = reason != nullptr ? reason : "";
  g_fail.store(!g_fail_reason.empty());
}

AtomicWriteResult write_file_atomically(const std::string& path, std::string_view content) {
  AtomicWriteResult r;
  if (g_fail.load()) {
    std::lock_guard lk(g_fail_mu);
    r.error = "cannot write " + path + ": " + g_fail_reason;
    return r;
  }
  FileOps& ops = process_file_ops();
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_counter.fetch_add(1));
  const int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    r.error = failed("cannot create", tmp, errno);
    return r;
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ops.write(fd, p, left);
    if (n < 0) {
      // A write interrupted by a signal is retried. A short write just advances p and reduces
      // left, and the loop goes on.
      if (errno == EINTR) continue;
      r.error = failed("cannot write", tmp, errno);
      ops.close(fd);
      ops.unlink(tmp.c_str());
      return r;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ops.fsync(fd) != 0) {
    r.error = failed("cannot sync", tmp, errno);
    ops.close(fd);
    ops.unlink(tmp.c_str());
    return r;
  }
  if (ops.close(fd) != 0) {
    r.error = failed("cannot close", tmp, errno);
    ops.unlink(tmp.c_str());
    return r;
  }
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) {
    r.error = failed("cannot rename to " + path + ":", tmp, errno);
    ops.unlink(tmp.c_str());
    return r;
  }
  // Until the directory itself is on disk, a power loss can bring back the
  // old name (or none) although the write was reported done; callers drop
  // their other copy on success, so success must mean durable.
  const std::string dir = directory_of(path);
  if (ops.sync_directory(dir.c_str()) != 0) {
    r.error = failed("cannot sync directory", dir, errno);
    // The rename has already happened, so there is no temporary to unlink. The caller learns from
    // in_place that the new content is there.
    r.in_place = true;
    return r;
  }
  r.ok = true;
  return r;
}

bool is_atomic_write_temporary(std::string_view name) {
  // "<name>.tmp.<digits>.<digits>"
  const auto tmp = name.rfind(".tmp.");
  if (tmp == std::string_view::npos) return false;
  const std::string_view rest = name.substr(tmp + 5);
  const auto dot = rest.find('.');
  // Rejects an empty pid part (".tmp..3"), a missing counter (".tmp.12") and an empty counter
  // (".tmp.12.").
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Every character except the one separating dot must be a digit, so "x.tmp.12.3.4" fails at
    // its second dot.
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  return true;
}

std::size_t remove_stale_atomic_write_temporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::size_t removed = 0;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!is_atomic_write_temporary(name)) continue;
    // Another live process of the installation may be writing this one
    // now; only a writer that is gone (or a former process of this pid)
    // leaves a temporary for good.
    const pid_t owner = temporary_owner(name);
    // kill with signal 0 only probes. Success or EPERM means a process with that pid exists, and
    // its temporary is kept. A temporary with owner 0 (no usable pid) or this process's own pid is
    // removed.
    if (owner != self && owner != 0 && (::kill(owner, 0) == 0 || errno == EPERM)) continue;
    const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + std::string(name);
    // A failed unlink is not counted, and the sweep goes on with the next entry.
    if (process_file_ops().unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}
