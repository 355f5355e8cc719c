#include "core/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {
std::atomic<FileOps*> g_ops{nullptr};
}  // namespace

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

ssize_t FileOps::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int FileOps::fsync(int fd) { return ::fsync(fd); }

int FileOps::close(int fd) { return ::close(fd); }

int FileOps::rename(const char* from, const char* to) { return std::rename(from, to); }

int FileOps::unlink(const char* path) { return ::unlink(path); }

int FileOps::sync_directory(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  // A file system that cannot sync a directory (some network and FUSE
  // ones) keeps its names as it can; nothing better is possible there.
  if (rc != 0 && (errno == EINVAL || errno == ENOTSUP)) rc = 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

FileOps& process_file_ops() {
  FileOps* ops = g_ops.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : real_file_ops();
}

void set_process_file_ops(FileOps* ops) { g_ops.store(ops, std::memory_order_release); }
