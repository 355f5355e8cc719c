// The one way the front replaces a file's content: written under a
// temporary name beside the target, flushed and fsync'ed, then renamed over
// the target. A reader (or a crash, or kill -9) sees the old file or the
// whole new one, never a part. On any failure (full disk, missing
// directory, no permission) the temporary is removed, the old file is left
// as it was, and the reason is handed back for the caller's error line.
#pragma once

#include <string>
#include <string_view>

struct AtomicWriteResult {
  bool ok = false;
  std::string error;  // what failed and why (strerror text), when !ok
  explicit operator bool() const { return ok; }
};

// Writes `content` to `path` atomically. The directory must exist. The
// temporary beside it is named path + ".tmp.<pid>.<n>".

AtomicWriteResult write_file_atomically(const std::string& path, std::string_view content);

// True for a file name that is such a temporary: a reader that picks files
// of a directory by a part of their name skips it.
bool is_atomic_write_temporary(std::string_view name);

// A seam for tests: when set, every atomic write fails with this reason
// before touching the disk (nullptr or an empty text turns it off).
void set_atomic_write_failure_for_test(const char* reason);
