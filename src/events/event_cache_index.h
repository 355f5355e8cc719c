// The index of the event-report cache: every report not yet delivered, the
// newest one per event, each terminal's in the order they were made, where
// each one is kept, and the bound on what they add up to.
//
// Rules the index keeps:
// - One report per event: place() of a newer report of an event takes the
//   older one out and hands it back; an older one than the index holds is
//   not placed.
// - Order: each terminal's reports are held oldest first (by sequence
//   number); for_each_oldest() visits the oldest of each.
// - Bound: the reports add up to at most kQvvrCacheMaxBytes; past it the
//   terminal holding the most loses its oldest report that may be dropped
//   (not one being posted), counted per terminal for one line each
//   (take_drop_lines).
//
// Not thread-safe and no I/O, no clock read: the cache (event_cache.h) holds
// it under its lock and says what time it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/event_report.h"

inline constexpr std::int64_t kQvvrCacheMaxBytes = 10485760;
// Drops by the bound are said at most this often, one line per terminal.
inline constexpr std::uint64_t kQvvrDropLineMs = 10000;

// Where a report is on its way to the disk.
enum class QvvrState {
  Pending,  // waits for the writer
  Writing,  // a writer (or its maker) writes it now
  Kept,     // on disk: its own file or a journal file
  Held,     // the disk refused it: in memory, written again later
};

// An older copy of an event's report, on disk until the newer one is kept.
struct QvvrRetired {
  std::string file;
  std::uint64_t journal = 0;
  std::uint64_t seq = 0;
  std::int64_t size = 0;
};

// One report the index holds.
struct QvvrEntry {
  std::string event;
  std::string terminal;
  std::uint64_t seq = 0;
  std::int64_t size = 0;
  QvvrState state = QvvrState::Pending;
  std::string file;           // its own file (Kept), or empty
  std::uint64_t journal = 0;  // the journal file holding it (Kept), or 0
  bool attempted = false;     // a poster has had it before
  int bad_requests = 0;       // refusals of the request itself in a row
  std::shared_ptr<const QvvrReport> made;
  std::vector<QvvrRetired> replaces;
};

// The terminal an event belongs to: the event name less its three last
// parts (point, time, type), or the whole name.
std::string qvvr_terminal_of_event(const std::string& event);

class QvvrIndex {
 public:
  // What place() did.
  struct Placed {
    QvvrEntry* entry = nullptr;           // the report as held, or null: a newer one of its event stays
    std::optional<QvvrEntry> replaced;    // the older report of its event, taken out
    std::optional<QvvrEntry> refused;     // the report given, when a newer one stays
  };

  // Puts a report in (its terminal is set from its event).
  Placed place(QvvrEntry e);
  // The report held for `event`, or null.
  QvvrEntry* find(const std::string& event);
  // Takes the report of `event` out; nullopt when none is held.
  std::optional<QvvrEntry> take(const std::string& event);

  // While the reports add up to more than kQvvrCacheMaxBytes: the event
  // whose report the bound drops next, counted as dropped (the caller takes
  // it out). Only reports `may_drop` allows are considered; nullopt when
  // the bound holds or none may go.
  std::optional<std::string> next_over_bound(const std::function<bool(const QvvrEntry&)>& may_drop);
  // The drop lines not yet said, when kQvvrDropLineMs passed since the last
  // ones (or `force`); each terminal's count starts again.
  std::vector<std::string> take_drop_lines(const std::string& owner, std::uint64_t now_ms, bool force);
  // Whether drops wait to be said; whether their lines are due at `now_ms`;
  // when the lines after the last ones are due.
  bool drops_unsaid() const { return drops_unsaid_; }
  bool drop_lines_due(std::uint64_t now_ms) const {
    return drops_unsaid_ && (drop_said_ms_ == 0 || now_ms >= drop_said_ms_ + kQvvrDropLineMs);
  }
  std::uint64_t next_drop_lines_ms() const { return drop_said_ms_ + kQvvrDropLineMs; }

  // Calls f(terminal, oldest) for the oldest report of each terminal that
  // holds any.
  template <class F>
  void for_each_oldest(F&& f) {
    for (auto& [key, t] : terminals_) {
      if (!t.order.empty()) f(key, *t.order.begin()->second);
    }
  }
  // Calls f(entry) for every report held, in no order.
  template <class F>
  void for_each(F&& f) {
    for (auto& [event, e] : events_) f(e);
  }

  std::size_t size() const { return events_.size(); }
  std::int64_t bytes() const { return bytes_; }
  // Reports the bound dropped since the index was made.
  std::uint64_t dropped() const { return dropped_; }
  // Forgets every report (the count of drops stays).
  void clear();

 private:
  using OrderKey = std::pair<std::uint64_t, QvvrEntry*>;
  struct Terminal {
    std::set<OrderKey> order;
    std::int64_t bytes = 0;
    std::uint64_t drops_unsaid = 0;
  };

  void link(QvvrEntry& e);
  void unlink(QvvrEntry& e);

  std::unordered_map<std::string, QvvrEntry> events_;
  std::unordered_map<std::string, Terminal> terminals_;
  std::int64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t drop_said_ms_ = 0;
  bool drops_unsaid_ = false;
};
