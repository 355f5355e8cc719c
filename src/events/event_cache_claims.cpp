#include "events/event_cache_claims.h"

#include <algorithm>

void QvvrClaims::take(const std::string& terminal, const std::string& event, std::uint64_t seq) {
  claimed_.emplace(event, seq);
  ++posting_[terminal];
  ++posters_;
}

void QvvrClaims::release(const std::string& terminal, const std::string& event, std::uint64_t seq) {
  claimed_.erase({event, seq});
  auto t = posting_.find(terminal);
  if (t != posting_.end() && --t->second <= 0) posting_.erase(t);
}

void QvvrClaims::delivered() {
  refusals_ = 0;
  backoff_ms_ = 0;
  retry_at_ms_ = 0;
}

std::uint64_t QvvrClaims::refused(std::uint64_t now_ms) {
  // A few refusals in a row pause the posters; one in between successes (a
  // service that fails now and then) does not. The posts that were under
  // way when a pause began come back refused too: they do not lengthen it.
  if (++refusals_ < kQvvrRefusalsBeforePause || retry_at_ms_ > now_ms) return 0;
  backoff_ms_ = backoff_ms_ == 0 ? kQvvrRetryFirstMs : std::min(backoff_ms_ * 2, kQvvrRetryMaxMs);
  retry_at_ms_ = now_ms + backoff_ms_;
  return backoff_ms_;
}

void QvvrClaims::answered() {
  refusals_ = 0;
  retry_at_ms_ = 0;
}

void QvvrClaims::begin_run() {
  claimed_.clear();
  posting_.clear();
  posters_ = 0;
}

void QvvrClaims::forget() {
  claimed_.clear();
  posting_.clear();
  refusals_ = 0;
  backoff_ms_ = 0;
  retry_at_ms_ = 0;
}
