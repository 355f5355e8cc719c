/*
 * Holds each event's newest report in events_ and, per terminal, a set of (sequence, pointer)
 * pairs pointing at those entries, oldest first. link and unlink keep each terminal's set and
 * bytes and the overall bytes in step, so a held entry changes only as unlink, change, link. The
 * pointers stay valid because unordered_map nodes do not move on rehash, and an entry is unlinked
 * before its node is erased.
 */
#include "events/event_cache_index.h"

#include <algorithm>

// Cuts the three last '-' parts: "T7-2-99-1" gives "T7"; with fewer than three dashes, or when a
// dash to cut is the first character, the whole name is the terminal.
std::string qvvr_terminal_of_event(const std::string& event) {
  std::size_t end = event.size();
  for (int i = 0; i < 3; ++i) {
    const auto dash = event.rfind('-', end == 0 ? 0 : end - 1);
    if (dash == std::string::npos || dash == 0) return event;
    end = dash;
  }
  return event.substr(0, end);
}

// The set key is seq and address, so unlink finds the pair only while seq and size are as link saw
// them; a terminal's slot, once made, stays until clear().
void QvvrIndex::link(QvvrEntry& e) {
  Terminal& t = terminals_[e.terminal];
  t.order.insert(OrderKey{e.seq, &e});
  t.bytes += e.size;
  bytes_ += e.size;
}

void QvvrIndex::unlink(QvvrEntry& e) {
  Terminal& t = terminals_[e.terminal];
  t.order.erase(OrderKey{e.seq, &e});
  t.bytes -= e.size;
  bytes_ -= e.size;
}

QvvrIndex::Placed QvvrIndex::place(QvvrEntry e) {
  Placed out;
  e.terminal = qvvr_terminal_of_event(e.event);
  auto it = events_.find(e.event);
  if (it != events_.end()) {
    QvvrEntry& old = it->second;
    // Only a strictly higher held seq refuses; an equal seq replaces the held report.
    if (old.seq > e.seq) {
      out.refused = std::move(e);
      return out;
    }
    unlink(old);
    out.replaced = std::move(old);
    old = std::move(e);  // the same node: no pointer into the map moves
  } else {
    it = events_.emplace(e.event, std::move(e)).first;
  }
  link(it->second);
  out.entry = &it->second;
  return out;
}

QvvrEntry* QvvrIndex::find(const std::string& event) {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : &it->second;
}

std::optional<QvvrEntry> QvvrIndex::take(const std::string& event) {
  auto it = events_.find(event);
  if (it == events_.end()) return std::nullopt;
  unlink(it->second);
  std::optional<QvvrEntry> out(std::move(it->second));
  events_.erase(it);
  return out;
}

// Among terminals with a droppable report, the one with most bytes wins, ties going to the first
// visited, and its lowest-seq droppable report goes. The caller takes that event out before asking
// again, or the same one is picked and counted twice.
std::optional<std::string> QvvrIndex::next_over_bound(const std::function<bool(const QvvrEntry&)>& may_drop) {
  if (bytes_ <= kQvvrCacheMaxBytes) return std::nullopt;
  // The terminal holding the most loses its oldest report that may go.
  Terminal* most = nullptr;
  const QvvrEntry* victim = nullptr;
  for (auto& [key, t] : terminals_) {
    if (most != nullptr && t.bytes <= most->bytes) continue;
    const auto k = std::find_if(t.order.begin(), t.order.end(), [&](const OrderKey& o) { return may_drop(*o.second); });
    if (k == t.order.end()) continue;
    most = &t;
    victim = k->second;
  }
  if (victim == nullptr) return std::nullopt;
  ++most->drops_unsaid;
  ++dropped_;
  drops_unsaid_ = true;
  return victim->event;
}

std::vector<std::string> QvvrIndex::take_drop_lines(const std::string& owner, std::uint64_t now_ms, bool force) {
  std::vector<std::string> lines;
  if (!drops_unsaid_) return lines;
  // A drop_said_ms_ of 0 means never said; said at 1000, the next lines wait until 11000 unless
  // forced. It is set to at least 1 below so 0 keeps that meaning.
  if (!force && drop_said_ms_ != 0 && now_ms < drop_said_ms_ + kQvvrDropLineMs) return lines;
  for (auto& [key, term] : terminals_) {
    if (term.drops_unsaid == 0) continue;
    lines.push_back("【WARN】event-report cache of " + owner + " over " + std::to_string(kQvvrCacheMaxBytes) +
                    " bytes: " + std::to_string(term.drops_unsaid) + " report(s) of terminal " + key +
                    " dropped unsent, its oldest first (" + std::to_string(dropped_) + " dropped in all)");
    term.drops_unsaid = 0;
  }
  drops_unsaid_ = false;
  drop_said_ms_ = std::max<std::uint64_t>(now_ms, 1);
  return lines;
}

void QvvrIndex::clear() {
  events_.clear();
  terminals_.clear();
  bytes_ = 0;
  drop_said_ms_ = 0;
  drops_unsaid_ = false;
}
