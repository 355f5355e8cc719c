#include "core/line_limiter.h"

#include "core/clock.h"

LineLimiter::LineLimiter(std::size_t max_lines, std::uint64_t window_ms)
    : max_lines_(max_lines), window_ms_(window_ms == 0 ? 1 : window_ms) {}

LineLimiter::Verdict LineLimiter::admit(const std::string& source) {
  const std::uint64_t now = process_clock().monotonic_ms();
  std::lock_guard lk(mu_);
  auto [it, fresh] = windows_.try_emplace(source);
  Window& w = it->second;
  Verdict v;
  if (fresh || now - w.start_ms >= window_ms_) {
    if (w.left_out != 0) {
      v.left_out = w.left_out;
      pending_.erase(source);
    }
    w = Window{now, 0, 0};
  }
  if (w.written < max_lines_) {
    ++w.written;
    v.write = true;
  } else if (w.left_out++ == 0) {
    pending_.insert(source);
  }
  return v;
}

std::vector<std::pair<std::string, std::uint64_t>> LineLimiter::take_left_out() {
  const std::uint64_t now = process_clock().monotonic_ms();
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::lock_guard lk(mu_);
  for (auto p = pending_.begin(); p != pending_.end();) {
    auto it = windows_.find(*p);
    if (it == windows_.end()) {
      p = pending_.erase(p);
      continue;
    }
    Window& w = it->second;
    if (now - w.start_ms < window_ms_) {
      ++p;
      continue;
    }
    out.emplace_back(*p, w.left_out);
    w = Window{now, 0, 0};
    p = pending_.erase(p);
  }
  return out;
}

void LineLimiter::forget(const std::string& source) {
  std::lock_guard lk(mu_);
  windows_.erase(source);
  pending_.erase(source);
}
