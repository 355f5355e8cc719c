#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_fail_mu;
std::string g_fail_reason;
std::atomic<bool> g_fail{false};
std::atomic<unsigned> g_counter{0};

std::string failed(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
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
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    r.error = failed("cannot create", tmp, errno);
    return r;
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = failed("cannot write", tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return r;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    r.error = failed("cannot sync", tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return r;
  }
  if (::close(fd) != 0) {
    r.error = failed("cannot close", tmp, errno);
    ::unlink(tmp.c_str());
    return r;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    r.error = failed("cannot rename to " + path + ":", tmp, errno);
    ::unlink(tmp.c_str());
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
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  return true;
}
