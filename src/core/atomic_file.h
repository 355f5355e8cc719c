// The one way the front replaces a file's content: written under a
// temporary name beside the target, flushed and fsync'ed, renamed over the
// target, then the directory fsync'ed. A reader (or a crash, or kill -9)
// sees the old file or the whole new one, never a part; once it returns
// success the new content survives a power loss. The calls go through the
// file seam (core/file_ops.h). On a failure (full disk, missing directory,
// no permission) the temporary is removed, the old file is left as it was,
// and the reason is handed back for the caller's error line; only when the
// directory's fsync fails is the new content already in place (but not
// known to be durable), and that too is reported as a failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct AtomicWriteResult {
  bool ok = false;
  std::string error;  // what failed and why (strerror text), when !ok
  // The new content is in place but not known to be durable: only the
  // directory's fsync failed. A caller that must not post a file twice
  // counts it as written.
  bool in_place = false;
  explicit operator bool() const { return ok; }
};

// Writes `content` to `path` atomically. The directory must exist. The
// temporary beside it is named path + ".tmp.<pid>.<n>".

AtomicWriteResult write_file_atomically(const std::string& path, std::string_view content);

// True for a file name that is such a temporary: a reader that picks files
// of a directory by a part of their name skips it.
bool is_atomic_write_temporary(std::string_view name);

// Removes the temporaries a crashed writer left in `dir` (a writer that is
// still alive keeps its own); returns how many went. Each program calls it
// at start for the directories it owns and says the count.
std::size_t remove_stale_atomic_write_temporaries(const std::string& dir);

// A seam for tests: when set, every atomic write fails with this reason
// before touching the disk (nullptr or an empty text turns it off).
void set_atomic_write_failure_for_test(const char* reason);
