/*
 * Counts lines per source in fixed windows; each source lives in one of kShards shards chosen by
 * hashing its name, each under its own lock. admit() finds or creates the source's window, keeps
 * the shard's recency list in order and evicts its tail when the shard is full; take_left_out()
 * visits only the pending sources.
 */
#include "core/line_limiter.h"

#include <algorithm>
#include <functional>

#include "core/clock.h"

LineLimiter::LineLimiter(std::size_t max_lines, std::uint64_t window_ms, std::size_t max_sources)
    : max_lines_(max_lines),
      window_ms_(window_ms == 0 ? 1 : window_ms),
      per_shard_(std::max<std::size_t>(1, (max_sources + kShards - 1) / kShards)) {}

LineLimiter::Shard& LineLimiter::shard_of(const std::string& source) {
  return shards_[std::hash<std::string>{}(source) % kShards];
}

LineLimiter::Verdict LineLimiter::admit(const std::string& source) {
  const std::uint64_t now = process_clock().monotonic_ms();
  Shard& sh = shard_of(source);
  MutexLock lk(sh.mu);
  Verdict v;
  auto it = sh.windows.find(source);
  const bool fresh = it == sh.windows.end();
  if (fresh) {
    if (sh.windows.size() >= per_shard_) {
      // Room for the new source: the one heard from least recently goes.
      const auto oldest = sh.windows.find(*sh.recent.back());
      if (oldest->second.left_out != 0) {
        v.forgotten = oldest->first;
        v.forgotten_left_out = oldest->second.left_out;
        sh.pending.erase(oldest->first);
      }
      sh.windows.erase(oldest);
      sh.recent.pop_back();
    }
    it = sh.windows.emplace(source, Window{}).first;
    sh.recent.push_front(&it->first);
    it->second.recent = sh.recent.begin();
  } else {
    // Moves the node to the front without invalidating the iterator the window holds.
    sh.recent.splice(sh.recent.begin(), sh.recent, it->second.recent);
  }
  Window& w = it->second;
  if (fresh || now - w.start_ms >= window_ms_) {
    if (w.left_out != 0) {
      v.left_out = w.left_out;
      sh.pending.erase(source);
    }
    w.start_ms = now;
    w.written = 0;
    w.left_out = 0;
  }
  if (w.written < max_lines_) {
    ++w.written;
    v.write = true;
  } else if (w.left_out++ == 0) {
    sh.pending.insert(source);
  }
  return v;
}

std::vector<std::pair<std::string, std::uint64_t>> LineLimiter::take_left_out() {
  const std::uint64_t now = process_clock().monotonic_ms();
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (Shard& sh : shards_) {
    MutexLock lk(sh.mu);
    for (auto p = sh.pending.begin(); p != sh.pending.end();) {
      auto it = sh.windows.find(*p);
      if (it == sh.windows.end()) {
        p = sh.pending.erase(p);
        continue;
      }
      Window& w = it->second;
      if (now - w.start_ms < window_ms_) {
        ++p;
        continue;
      }
      out.emplace_back(*p, w.left_out);
      // A fresh window, so admit() does not hand the same count back again.
      w.start_ms = now;
      w.written = 0;
      w.left_out = 0;
      p = sh.pending.erase(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void LineLimiter::forget(const std::string& source) {
  Shard& sh = shard_of(source);
  MutexLock lk(sh.mu);
  const auto it = sh.windows.find(source);
  if (it == sh.windows.end()) return;
  sh.recent.erase(it->second.recent);
  sh.windows.erase(it);
  sh.pending.erase(source);
}

std::size_t LineLimiter::sources() {
  std::size_t n = 0;
  for (Shard& sh : shards_) {
    MutexLock lk(sh.mu);
    n += sh.windows.size();
  }
  return n;
}
