// A per-source bound on repeated output lines. A source (a terminal, one of
// its loggers) may write `max_lines` lines in each window of `window_ms`;
// further lines of that window are left out and counted, and the count is
// handed back once the window has ended, so the caller writes one line that
// says how many were left out. Time comes from process_clock().
//
// The sources come from outside (a terminal id in a platform command, a
// device's frames), so the limiter remembers at most `max_sources` of them:
// a new source beyond that makes it forget the one it heard from least
// recently. A forgotten source that still had lines left out hands its count
// back through the verdict of the line that made room, so no count is lost.
//
// Thread-safe. The sources are spread over kShards parts by their name,
// each with a lock of its own, so threads counting the lines of different
// terminals (the device links, per frame) rarely wait for each other; each
// part holds at most its share of `max_sources`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"

class LineLimiter {
 public:
  LineLimiter(std::size_t max_lines, std::uint64_t window_ms, std::size_t max_sources);

  struct Verdict {
    bool write = false;             // the line may be written
    std::uint64_t left_out = 0;     // lines left out in the window that just ended: say so first
    // A source forgotten to make room, with the lines it had left out (0:
    // nothing to say about it).
    std::string forgotten;
    std::uint64_t forgotten_left_out = 0;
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

  // Sources remembered now.
  std::size_t sources();

  std::size_t max_lines() const { return max_lines_; }
  std::uint64_t window_ms() const { return window_ms_; }

 private:
  struct Window {
    std::uint64_t start_ms = 0;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
    std::list<const std::string*>::iterator recent;   // its place in Shard::recent
  };

  struct Shard {
    Mutex mu;
    std::map<std::string, Window, std::less<>> windows GUARDED_BY(mu);
    std::set<std::string, std::less<>> pending GUARDED_BY(mu);   // sources with lines left out
    // Most recently heard first; each the key of its entry in `windows`
    // (a map's keys stay where they are), so no name is held twice.
    std::list<const std::string*> recent GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_of(const std::string& source);

  const std::size_t max_lines_;
  const std::uint64_t window_ms_;
  const std::size_t per_shard_;
  std::array<Shard, kShards> shards_;
};
