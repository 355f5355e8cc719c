// Shared pieces of the libFuzzer harnesses.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>

namespace fuzz {

// The product prints several console lines per frame, model value or ledger
// entry; writing them would cost more than the decoding under test. The
// streams get a buffer that drops everything unless FUZZ_VERBOSE is set
// (handy when replaying one crashing input). The sanitizers and libFuzzer
// write to the stderr descriptor directly and are not affected.
inline void quiet_console() {
  if (std::getenv("FUZZ_VERBOSE") != nullptr) return;
  struct Drop : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  static Drop drop;
  std::cout.rdbuf(&drop);
  std::cerr.rdbuf(&drop);
  std::clog.rdbuf(&drop);
}

// A directory of its own for this fuzzing process, removed at exit.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    std::string made = mkdtemp(tmpl.data()) ? tmpl : std::string();
    if (made.empty()) std::abort();
    static const std::string removed_at_exit = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    return made;
  }();
  return dir;
}

// An in-memory file whose path the readers open like any other; rewritten
// for every input without touching the disk.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { close(fd_); }
  void set(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace fuzz
