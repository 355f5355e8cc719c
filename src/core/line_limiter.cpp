#include "core/line_limiter.h"

#include <algorithm>
#include <functional>

#include "core/clock.h"

LineLimiter::LineLimiter(std::size_t max_lines, std::uint64_t window_ms)
    : max_lines_(max_lines), window_ms_(window_ms == 0 ? 1 : window_ms) {}

LineLimiter::Shard& LineLimiter::shard_of(const std::string& source) {
  return shards_[std::hash<std::string>{}(source) % kShards];
}

LineLimiter::Verdict LineLimiter::admit(const std::string& source) {
  const std::uint64_t now = process_clock().monotonic_ms();
  Shard& sh = shard_of(source);
  std::lock_guard lk(sh.mu);
  auto [it, fresh] = sh.windows.try_emplace(source);
  Window& w = it->second;
  Verdict v;
  if (fresh || now - w.start_ms >= window_ms_) {
    if (w.left_out != 0) {
      v.left_out = w.left_out;
      sh.pending.erase(source);
    }
    w = Window{now, 0, 0};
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
    std::lock_guard lk(sh.mu);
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
      w = Window{now, 0, 0};
      p = sh.pending.erase(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void LineLimiter::forget(const std::string& source) {
  Shard& sh = shard_of(source);
  std::lock_guard lk(sh.mu);
  sh.windows.erase(source);
  sh.pending.erase(source);
}
