// The posters' claims on the event-report cache: which report each post
// under way has taken, so that a terminal's reports go out one at a time in
// order, and the pause after refusals in a row.
//
// A claim lives from take() to release() (the post delivered, refused, or
// given back); while it lives the terminal is busy and its report is not
// dropped by the bound. The poster itself stays busy until done() (its
// lines are written after the release), which wait_settled() waits for.
//
// Pause: kQvvrRefusalsBeforePause refusals in a row pause the posters
// kQvvrRetryFirstMs, doubling up to kQvvrRetryMaxMs; refusals of posts that
// were under way when a pause began do not lengthen it; a delivered post
// ends the pause and the count.
//
// Not thread-safe and no clock read: the cache (event_cache.h) holds it
// under its lock and says what time it is.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

inline constexpr std::uint64_t kQvvrRetryFirstMs = 30000;
inline constexpr std::uint64_t kQvvrRetryMaxMs = 600000;
inline constexpr int kQvvrRefusalsBeforePause = 3;

class QvvrClaims {
 public:
  // A post of report `seq` of `event`, of `terminal`, begins.
  void take(const std::string& terminal, const std::string& event, std::uint64_t seq);
  // That post ended: the terminal's next report may go. Its poster counts
  // as busy until done().
  void release(const std::string& terminal, const std::string& event, std::uint64_t seq);
  // A poster is done with its post.
  void done() { --posters_; }

  bool claimed(const std::string& event, std::uint64_t seq) const { return claimed_.count({event, seq}) != 0; }
  // A post of one of `terminal`'s reports is under way.
  bool busy(const std::string& terminal) const { return posting_.count(terminal) != 0; }
  // Posters not done yet.
  bool posters_busy() const { return posters_ > 0; }

  // A delivered post: the pause and the count of refusals end.
  void delivered();
  // A refused post at `now_ms`: the pause it begins (0: none began).
  std::uint64_t refused(std::uint64_t now_ms);
  // The service answered a report that is then set aside: the next report
  // need not wait (the length of the next pause stays).
  void answered();
  bool paused(std::uint64_t now_ms) const { return retry_at_ms_ > now_ms; }
  std::uint64_t pause_ends_ms() const { return retry_at_ms_; }

  // Every claim and poster of the last workers is forgotten (a new start);
  // the pause stays.
  void begin_run();
  // The claims and the pause are forgotten with the reports; posters under
  // way still call done().
  void forget();

 private:
  std::set<std::pair<std::string, std::uint64_t>> claimed_;
  std::unordered_map<std::string, int> posting_;  // posts under way per terminal, never 0
  int posters_ = 0;
  int refusals_ = 0;
  std::uint64_t backoff_ms_ = 0;
  std::uint64_t retry_at_ms_ = 0;
};
