// The file seam: the system calls that decide whether written data reaches
// the disk (create, write, fsync, rename, unlink, the directory's fsync),
// behind one interface, so a test can record their order or make one fail
// without a full disk. The atomic write goes through it.
#pragma once

#include <sys/types.h>

#include <cstddef>

class FileOps {
 public:
  virtual ~FileOps() = default;

  // As the POSIX calls of the same names: -1 with errno on failure.
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  // Makes a rename or a new name in `dir` durable: opens the directory,
  // fsyncs it, closes it. 0 or -1 with errno.
  virtual int sync_directory(const char* dir);
};

// The real calls.
FileOps& real_file_ops();

// The file calls in use: the real ones unless a test put others in.
FileOps& process_file_ops();

// Puts `ops` in for the whole process; nullptr restores the real calls.
void set_process_file_ops(FileOps* ops);
