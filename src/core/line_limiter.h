// A per-source bound on repeated output lines. A source (a terminal, one of
// its loggers) may write `max_lines` lines in each window of `window_ms`;
// further lines of that window are left out and counted, and the count is
// handed back once the window has ended, so the caller writes one line that
// says how many were left out. Time comes from process_clock().
//
// Thread-safe. The sources are spread over kShards parts by their name,
// each with a lock of its own, so threads counting the lines of different
// terminals (the device links, per frame) rarely wait for each other. A
// source's entry lives until forget().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class LineLimiter {
 public:
  LineLimiter(std::size_t max_lines, std::uint64_t window_ms);

  struct Verdict {
    bool write = false;             // the line may be written
    std::uint64_t left_out = 0;     // lines left out in the window that just ended: say so first
  };

  // Counts one line of `source`.
  Verdict admit(const std::string& source);

  // Every source whose window has ended with lines left out that admit()
  // has not yet handed back, with its count; each starts a new window. For
  // a timer, so the count is told also when the source has gone quiet. Only
  // such sources are visited, so an idle call costs a lock per part. In the
  // order of the sources' names.
  std::vector<std::pair<std::string, std::uint64_t>> take_left_out();

  void forget(const std::string& source);

  std::size_t max_lines() const { return max_lines_; }
  std::uint64_t window_ms() const { return window_ms_; }

 private:
  struct Window {
    std::uint64_t start_ms = 0;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
  };

  struct Shard {
    std::mutex mu;
    std::map<std::string, Window, std::less<>> windows;  // under mu
    std::set<std::string, std::less<>> pending;          // under mu: sources with lines left out
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_of(const std::string& source);

  const std::size_t max_lines_;
  const std::uint64_t window_ms_;
  std::array<Shard, kShards> shards_;
};
