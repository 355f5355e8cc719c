#include "events/event_cache.h"

#include <algorithm>

#include "core/clock.h"
#include "events/event_cache_files.h"

namespace {

std::uint64_t wall_us() {
  const auto since = process_clock().wall_now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::uint64_t now_ms() { return process_clock().monotonic_ms(); }

}  // namespace

std::string qvvr_terminal_of_event(const std::string& event) {
  std::size_t end = event.size();
  for (int i = 0; i < 3; ++i) {
    const auto dash = event.rfind('-', end == 0 ? 0 : end - 1);
    if (dash == std::string::npos || dash == 0) return event;
    end = dash;
  }
  return event.substr(0, end);
}

QvvrCache& qvvr_cache() {
  static QvvrCache* cache = new QvvrCache;  // never destroyed: see the header
  return *cache;
}

void QvvrCache::forget_locked() {
  events_.clear();
  terminals_.clear();
  to_write_.clear();
  held_.clear();
  gones_.clear();
  to_unlink_.clear();
  journals_.clear();
  watched_.clear();
  current_journal_ = 0;
  journal_live_bytes_ = 0;
  journal_disk_bytes_ = 0;
  bytes_ = 0;
  refusals_ = 0;
  backoff_ms_ = 0;
  retry_at_ms_ = 0;
  rewrite_at_ms_ = 0;
  drop_said_ms_ = 0;
  drops_unsaid_ = false;
}

void QvvrCache::changed_locked(bool jobs) {
  changed_.signal_all();
  if (jobs) jobs_.signal_all();
}

void QvvrCache::bind(const std::string& dir, const std::string& bad_dir, const std::string& owner) {
  MutexLock lock(mu_);
  if (bound_ && dir == dir_ && owner == owner_) return;
  dir_ = dir;
  bad_dir_ = bad_dir;
  owner_ = owner;
  bound_ = true;
  loaded_ = false;
  loading_ = false;
  forget_locked();
  dropped_ = 0;
}

void QvvrCache::clear() {
  MutexLock lock(mu_);
  forget_locked();
  loaded_ = true;
  changed_locked();
}

std::uint64_t QvvrCache::next_seq_locked() {
  last_seq_ = std::max(last_seq_ + 1, wall_us());
  return last_seq_;
}

void QvvrCache::link_locked(Entry& e) {
  Terminal& t = terminals_[e.terminal];
  t.order.insert(OrderKey{e.seq, &e});
  t.bytes += e.size;
  bytes_ += e.size;
}

void QvvrCache::unlink_locked(Entry& e) {
  Terminal& t = terminals_[e.terminal];
  t.order.erase(OrderKey{e.seq, &e});
  t.bytes -= e.size;
  bytes_ -= e.size;
}

void QvvrCache::outcome_locked(const std::string& event, std::uint64_t seq, int outcome) {
  auto it = watched_.find({event, seq});
  if (it != watched_.end() && it->second == 0) it->second = outcome;
}

void QvvrCache::retire_locked(const std::string& event, const Retired& r) {
  auto it = events_.find(event);
  if (it != events_.end() && it->second.seq > r.seq && it->second.state != State::Kept) {
    // The newer report is not on disk yet: the older copy stays until it is.
    it->second.replaces.push_back(r);
    return;
  }
  if (!r.file.empty()) to_unlink_.push_back(r.file);
  if (r.journal != 0) {
    gones_.emplace_back(event, r.seq);
    auto j = journals_.find(r.journal);
    if (j != journals_.end() && j->second.live > 0) --j->second.live;
    journal_live_bytes_ -= r.size;
  }
}

void QvvrCache::remove_locked(Entry& e) {
  unlink_locked(e);
  if (e.state == State::Kept) {
    retire_locked(e.event, Retired{e.file, e.journal, e.seq, e.size});
  } else {
    outcome_locked(e.event, e.seq, -1);
  }
  std::vector<Retired> older = std::move(e.replaces);
  const std::string event = e.event;
  events_.erase(event);
  for (const Retired& r : older) retire_locked(event, r);
}

void QvvrCache::kept_locked(Entry& e) {
  e.state = State::Kept;
  std::vector<Retired> older = std::move(e.replaces);
  e.replaces.clear();
  for (const Retired& r : older) retire_locked(e.event, r);
  outcome_locked(e.event, e.seq, 1);
}

QvvrCache::Entry* QvvrCache::place_locked(Entry e) {
  auto it = events_.find(e.event);
  if (it != events_.end()) {
    Entry& old = it->second;
    if (old.seq > e.seq) {
      // Read from disk but older than a report of its event made since.
      if (e.state == State::Kept) retire_locked(e.event, Retired{e.file, e.journal, e.seq, e.size});
      return nullptr;
    }
    unlink_locked(old);
    if (old.state != State::Kept) outcome_locked(old.event, old.seq, -1);
    e.replaces = std::move(old.replaces);
    // A copy being written is retired by write_work_done once it exists; a
    // pending one is never written: its turn in to_write_ finds it gone.
    if (old.state == State::Kept) e.replaces.push_back(Retired{old.file, old.journal, old.seq, old.size});
    old = std::move(e);
  } else {
    it = events_.emplace(e.event, std::move(e)).first;
  }
  Entry& placed = it->second;
  link_locked(placed);
  if (placed.state == State::Pending) to_write_.emplace_back(placed.event, placed.seq);
  if (placed.state == State::Kept && !placed.replaces.empty()) kept_locked(placed);
  return &placed;
}

void QvvrCache::enforce_bound_locked() {
  while (bytes_ > kQvvrCacheMaxBytes) {
    // The terminal holding the most loses its oldest report not being posted.
    Terminal* most = nullptr;
    const Entry* victim = nullptr;
    for (auto& [key, t] : terminals_) {
      if (most != nullptr && t.bytes <= most->bytes) continue;
      const auto k = std::find_if(t.order.begin(), t.order.end(), [](const OrderKey& o) { return !o.second->in_flight; });
      if (k == t.order.end()) continue;
      most = &t;
      victim = k->second;
    }
    if (victim == nullptr) break;
    ++most->drops_unsaid;
    ++dropped_;
    drops_unsaid_ = true;
    remove_locked(events_.at(victim->event));
  }
}

std::vector<std::string> QvvrCache::take_drop_lines(bool now) {
  MutexLock lock(mu_);
  std::vector<std::string> lines;
  if (!drops_unsaid_) return lines;
  const std::uint64_t t = now_ms();
  if (!now && drop_said_ms_ != 0 && t < drop_said_ms_ + kQvvrDropLineMs) return lines;
  for (auto& [key, term] : terminals_) {
    if (term.drops_unsaid == 0) continue;
    lines.push_back("【WARN】event-report cache of " + owner_ + " over " + std::to_string(kQvvrCacheMaxBytes) +
                    " bytes: " + std::to_string(term.drops_unsaid) + " report(s) of terminal " + key +
                    " dropped unsent, its oldest first (" + std::to_string(dropped_) + " dropped in all)");
    term.drops_unsaid = 0;
  }
  drops_unsaid_ = false;
  drop_said_ms_ = std::max<std::uint64_t>(t, 1);
  return lines;
}

std::string QvvrCache::dir() {
  MutexLock lock(mu_);
  return dir_;
}

QvvrAdded QvvrCache::add(std::shared_ptr<const QvvrReport> report, QvvrAdd how, bool watch) {
  MutexLock lock(mu_);
  QvvrAdded out;
  out.seq = next_seq_locked();
  Entry e;
  e.event = report->event;
  e.terminal = qvvr_terminal_of_event(e.event);
  e.seq = out.seq;
  e.size = static_cast<std::int64_t>(report->text.size());
  // Whether the writer or the maker writes it is decided here, under the
  // lock a stop takes to switch the writer off.
  const bool queued = how == QvvrAdd::Queue && mode_ == Mode::Running && !stop_;
  out.write_here = how == QvvrAdd::Queue && !queued;
  if (!queued) {
    e.state = State::Writing;
    e.file = qvvr_cache_file_name(e.event, owner_, out.seq);
    out.file = e.file;
  }
  e.made = std::move(report);
  const std::string event = e.event;
  const std::string terminal = e.terminal;
  Entry* placed = place_locked(std::move(e));
  if (how == QvvrAdd::PostHere && placed != nullptr) {
    placed->in_flight = true;
    ++posting_;
    ++terminals_[terminal].posting;
  }
  if (watch) watched_[{event, out.seq}] = 0;
  const std::uint64_t dropped_before = dropped_;
  enforce_bound_locked();
  // A report just made is no job yet (it waits for its write); only a drop
  // by the bound may leave a terminal's next report at the head of its line.
  changed_locked(/*jobs=*/dropped_ != dropped_before);
  return out;
}

void QvvrCache::written(const std::string& event, std::uint64_t seq, bool ok, bool in_place, const std::string&) {
  MutexLock lock(mu_);
  auto it = events_.find(event);
  const bool current = it != events_.end() && it->second.seq == seq && it->second.state == State::Writing;
  const std::string file = current ? it->second.file : qvvr_cache_file_name(event, owner_, seq);
  if (!current) {
    // Replaced or dropped while it was written.
    if (ok || in_place) retire_locked(event, Retired{file, 0, seq, 0});
  } else if (ok || in_place) {
    kept_locked(it->second);
  } else {
    Entry& e = it->second;
    e.state = State::Held;
    e.file.clear();
    held_.emplace_back(e.event, e.seq);
    if (rewrite_at_ms_ == 0) rewrite_at_ms_ = now_ms() + kQvvrRewriteMs;
    outcome_locked(event, seq, -1);
  }
  changed_locked();
}

bool QvvrCache::wait_kept(const std::string& event, std::uint64_t seq, std::uint64_t until_ms) {
  MutexLock lock(mu_);
  const auto key = std::make_pair(event, seq);
  for (;;) {
    auto it = watched_.find(key);
    if (it == watched_.end()) return false;
    const std::uint64_t now = now_ms();
    if (it->second != 0 || now >= until_ms) {
      const bool kept = it->second == 1;
      watched_.erase(it);
      return kept;
    }
    changed_.wait_for(mu_, std::chrono::milliseconds(std::min<std::uint64_t>(until_ms - now, 100)));
  }
}

bool QvvrCache::loaded() {
  MutexLock lock(mu_);
  return loaded_ || loading_;
}

bool QvvrCache::begin_load(std::string& dir, std::string& bad_dir, std::string& owner) {
  MutexLock lock(mu_);
  if (loaded_ || loading_) return false;
  loading_ = true;
  dir = dir_;
  bad_dir = bad_dir_;
  owner = owner_;
  return true;
}

void QvvrCache::end_load(QvvrLoaded loaded) {
  MutexLock lock(mu_);
  for (const QvvrLoaded::Journal& j : loaded.journals) {
    Journal& at = journals_[j.number];
    at.bytes = j.bytes;
    at.damaged = j.damaged;
    journal_disk_bytes_ += j.bytes;
    current_journal_ = std::max(current_journal_, j.number);
  }
  ++current_journal_;  // never appended to a file of an earlier run
  for (QvvrLoaded::Report& r : loaded.reports) {
    Entry e;
    e.event = r.report->event;
    e.terminal = qvvr_terminal_of_event(e.event);
    e.seq = r.seq;
    e.size = static_cast<std::int64_t>(r.report->text.size());
    e.state = State::Kept;
    e.file = std::move(r.file);
    e.journal = r.journal;
    e.attempted = true;
    e.made = std::move(r.report);
    last_seq_ = std::max(last_seq_, e.seq);
    if (e.journal != 0) {
      ++journals_[e.journal].live;
      journal_live_bytes_ += e.size;
    }
    place_locked(std::move(e));
  }
  enforce_bound_locked();
  loading_ = false;
  loaded_ = true;
  changed_locked();
}

bool QvvrCache::writing_due_locked(std::uint64_t now) {
  if (!held_.empty() && now >= rewrite_at_ms_) {
    for (auto& h : held_) to_write_.push_back(std::move(h));
    held_.clear();
    rewrite_at_ms_ = 0;
  }
  return !to_write_.empty() || !gones_.empty() || !to_unlink_.empty();
}

bool QvvrCache::take_write_work(QvvrWriteWork& work, bool wait) {
  work = QvvrWriteWork{};
  MutexLock lock(mu_);
  for (;;) {
    const std::uint64_t now = now_ms();
    const bool journal_ready = loaded_ && !loading_ && current_journal_ != 0;
    if (!writer_busy_) {
      if (journal_ready) {
        writing_due_locked(now);
        while (!to_write_.empty()) {
          auto [event, seq] = std::move(to_write_.front());
          to_write_.pop_front();
          auto it = events_.find(event);
          if (it == events_.end() || it->second.seq != seq) continue;
          Entry& e = it->second;
          if (e.state != State::Pending && e.state != State::Held) continue;
          e.state = State::Writing;
          work.puts.push_back(QvvrPut{e.made, e.seq, 0});
        }
        work.gones.swap(gones_);
        if (work.puts.empty() &&
            std::all_of(journals_.begin(), journals_.end(), [](const auto& j) { return j.second.live == 0; })) {
          // Nothing in the journal is live: every file of it goes, and the
          // "gone" records are moot.
          work.gones.clear();
          if (journals_.count(current_journal_) != 0) ++current_journal_;
        }
        // The oldest journal file goes when none of its reports is live;
        // a damaged one, or one that keeps the journal at more than twice
        // its live bytes, has its live reports written again first.
        auto oldest = journals_.begin();
        while (oldest != journals_.end() && oldest->first != current_journal_ && oldest->second.live == 0) {
          (oldest->second.damaged ? work.set_aside : work.drop_journals).push_back(oldest->first);
          journal_disk_bytes_ -= oldest->second.bytes;
          oldest = journals_.erase(oldest);
        }
        std::uint64_t move_from = 0;
        for (const auto& [number, j] : journals_) {
          if (number != current_journal_ && j.damaged && j.live > 0) {
            move_from = number;
            break;
          }
        }
        if (move_from == 0 && oldest != journals_.end() && oldest->first != current_journal_ &&
            journal_disk_bytes_ > 2 * journal_live_bytes_ + 2 * kQvvrJournalFileBytes) {
          move_from = oldest->first;
        }
        if (move_from != 0) {
          for (auto& [event, e] : events_) {
            if (e.state == State::Kept && e.journal == move_from) work.puts.push_back(QvvrPut{e.made, e.seq, move_from});
          }
        }
      }
      work.unlinks.swap(to_unlink_);
      const bool drops_due = drops_unsaid_ && (drop_said_ms_ == 0 || now >= drop_said_ms_ + kQvvrDropLineMs);
      if (!work.puts.empty() || !work.gones.empty() || !work.unlinks.empty() || !work.drop_journals.empty() ||
          !work.set_aside.empty() || drops_due) {
        work.dir = dir_;
        work.bad_dir = bad_dir_;
        work.owner = owner_;
        work.journal = current_journal_;
        writer_busy_ = true;
        return true;
      }
    }
    if (!wait) return false;
    if (stop_ && !writer_busy_) return false;
    std::uint64_t wake_at = 0;
    if (!held_.empty() && !stop_) wake_at = rewrite_at_ms_;
    if (drops_unsaid_) {
      const std::uint64_t due = drop_said_ms_ + kQvvrDropLineMs;
      wake_at = wake_at == 0 ? due : std::min(wake_at, due);
    }
    if (wake_at == 0) {
      changed_.wait(mu_);
    } else if (wake_at > now) {
      changed_.wait_for(mu_, std::chrono::milliseconds(wake_at - now));
    }
  }
}

void QvvrCache::write_work_done(const QvvrWriteWork& work, const QvvrWriteResult& result) {
  MutexLock lock(mu_);
  writer_busy_ = false;
  const std::uint64_t now = now_ms();
  if (!result.ok) {
    // What the failed batch left in its file is a torn tail: the next
    // batch goes to a new file.
    for (auto& g : work.gones) gones_.push_back(g);
    if (!work.puts.empty() || !work.gones.empty()) ++current_journal_;
  }
  for (const QvvrPut& p : work.puts) {
    const std::string& event = p.report->event;
    const std::int64_t size = static_cast<std::int64_t>(p.report->text.size());
    auto it = events_.find(event);
    const bool current = it != events_.end() && it->second.seq == p.seq;
    if (!result.ok) {
      if (p.from == 0 && current && it->second.state == State::Writing) {
        Entry& e = it->second;
        e.state = State::Held;
        held_.emplace_back(e.event, e.seq);
        outcome_locked(e.event, e.seq, -1);
      }
      continue;
    }
    // The copy is on disk in this journal file.
    ++journals_[work.journal].live;
    journal_live_bytes_ += size;
    if (p.from != 0) {
      if (current && it->second.state == State::Kept && it->second.journal == p.from) {
        // Moved: the older copy is no longer needed (no "gone": one would
        // cancel the new copy too, which has the same number).
        Entry& e = it->second;
        auto from = journals_.find(p.from);
        if (from != journals_.end() && from->second.live > 0) --from->second.live;
        journal_live_bytes_ -= size;
        e.journal = work.journal;
      } else {
        auto j = journals_.find(work.journal);
        if (j != journals_.end() && j->second.live > 0) --j->second.live;
        journal_live_bytes_ -= size;
      }
      continue;
    }
    if (current && it->second.state == State::Writing) {
      it->second.journal = work.journal;
      it->second.file.clear();
      kept_locked(it->second);
    } else if (current) {
      // The same report is kept otherwise: this copy is spare.
      auto j = journals_.find(work.journal);
      if (j != journals_.end() && j->second.live > 0) --j->second.live;
      journal_live_bytes_ -= size;
    } else {
      retire_locked(event, Retired{std::string(), work.journal, p.seq, size});
    }
  }
  if (!result.ok && rewrite_at_ms_ == 0) rewrite_at_ms_ = now + kQvvrRewriteMs;
  if (work.puts.empty() && work.gones.empty()) {
    // Nothing was appended.
  } else if (result.ok) {
    Journal& j = journals_[work.journal];
    journal_disk_bytes_ += result.appended;
    j.bytes += result.appended;
    if (j.bytes >= kQvvrJournalFileBytes) ++current_journal_;
  } else if (journals_.count(work.journal) != 0) {
    journal_disk_bytes_ += result.appended;
    journals_[work.journal].bytes += result.appended;
  }
  changed_locked();
}

QvvrPostJob QvvrCache::job_for_locked(Entry& e, bool claim) {
  QvvrPostJob job;
  job.event = e.event;
  job.seq = e.seq;
  job.terminal = e.terminal;
  job.dir = dir_;
  job.bad_dir = bad_dir_;
  job.file = e.state == State::Kept ? e.file : std::string();
  job.terminal_id = e.made->terminal_id;
  job.made = e.made;
  job.first_attempt = !e.attempted;
  e.attempted = true;
  if (claim) {
    e.in_flight = true;
    ++posting_;
    ++terminals_[e.terminal].posting;
  }
  return job;
}

std::optional<QvvrPostJob> QvvrCache::next_job(bool wait) {
  MutexLock lock(mu_);
  for (;;) {
    if (wait && (stop_ || mode_ != Mode::Running)) return std::nullopt;
    const std::uint64_t now = now_ms();
    const bool paused = wait && retry_at_ms_ > now;
    if (!loading_ && (loaded_ || !wait) && !paused) {
      Entry* best = nullptr;
      for (auto& [key, t] : terminals_) {
        if (t.posting > 0 || t.order.empty()) continue;
        const Entry* head = t.order.begin()->second;
        // A report goes out once it is on disk (or held in memory because
        // the disk refused it); the newer ones of its terminal wait behind.
        if (head->in_flight || head->state == State::Pending || head->state == State::Writing) continue;
        if (best == nullptr || head->seq < best->seq) best = &events_.at(head->event);
      }
      if (best != nullptr) return job_for_locked(*best, true);
    }
    if (!wait) return std::nullopt;
    if (paused) {
      jobs_.wait_for(mu_, std::chrono::milliseconds(retry_at_ms_ - now));
    } else {
      jobs_.wait(mu_);
    }
  }
}

void QvvrCache::job_ended_locked(const QvvrPostJob& job) {
  auto t = terminals_.find(job.terminal);
  if (t != terminals_.end() && t->second.posting > 0) --t->second.posting;
  auto it = events_.find(job.event);
  if (it != events_.end() && it->second.seq == job.seq) it->second.in_flight = false;
}

std::optional<QvvrPostJob> QvvrCache::claim(const std::string& event, std::uint64_t seq) {
  MutexLock lock(mu_);
  auto it = events_.find(event);
  if (it == events_.end() || it->second.seq != seq) {
    // Replaced while it was written: nothing left to post.
    QvvrPostJob gone;
    gone.event = event;
    gone.seq = seq;
    gone.terminal = qvvr_terminal_of_event(event);
    job_ended_locked(gone);
    --posting_;
    changed_locked();
    return std::nullopt;
  }
  return job_for_locked(it->second, /*claim=*/false);
}

std::vector<std::string> QvvrCache::post_done(const QvvrPostJob& job, bool delivered, std::uint64_t* retry_ms,
                                              bool bad_request, bool* set_aside) {
  if (set_aside != nullptr) *set_aside = false;
  if (retry_ms != nullptr) *retry_ms = 0;
  MutexLock lock(mu_);
  job_ended_locked(job);
  auto it = events_.find(job.event);
  const bool current = it != events_.end() && it->second.seq == job.seq;
  if (delivered) {
    refusals_ = 0;
    backoff_ms_ = 0;
    retry_at_ms_ = 0;
    if (current) remove_locked(it->second);
  } else {
    // A few refusals in a row pause the posters; one in between successes
    // (a service that fails now and then) does not. The posts that were
    // under way when a pause began come back refused too: they do not
    // lengthen it.
    const std::uint64_t now = now_ms();
    if (++refusals_ >= kQvvrRefusalsBeforePause && retry_at_ms_ <= now) {
      backoff_ms_ = backoff_ms_ == 0 ? kQvvrRetryFirstMs : std::min(backoff_ms_ * 2, kQvvrRetryMaxMs);
      retry_at_ms_ = now + backoff_ms_;
      if (retry_ms != nullptr) *retry_ms = backoff_ms_;
    }
    if (current) {
      Entry& e = it->second;
      e.bad_requests = bad_request ? e.bad_requests + 1 : 0;
      if (e.bad_requests >= kQvvrBadRequestsToSetAside) {
        // Its own file is moved aside by the caller (the text of one in the
        // journal is written there); copies of it go. The service answered:
        // the next report need not wait.
        e.file.clear();
        remove_locked(e);
        refusals_ = 0;
        retry_at_ms_ = 0;
        if (retry_ms != nullptr) *retry_ms = 0;
        if (set_aside != nullptr) *set_aside = true;
      }
    }
  }
  changed_locked();
  return std::exchange(to_unlink_, {});
}

void QvvrCache::end_job() {
  MutexLock lock(mu_);
  --posting_;
  changed_locked();
}

void QvvrCache::unclaim(const QvvrPostJob& job) {
  MutexLock lock(mu_);
  job_ended_locked(job);
  --posting_;
  changed_locked();
}

void QvvrCache::begin_run() {
  MutexLock lock(mu_);
  mode_ = Mode::Running;
  stop_ = false;
  writer_busy_ = false;
  // Posts a stop gave up on belong to no one now.
  for (auto& [event, e] : events_) e.in_flight = false;
  for (auto& [key, t] : terminals_) t.posting = 0;
  posting_ = 0;
  changed_locked();
}

void QvvrCache::request_stop() {
  MutexLock lock(mu_);
  mode_ = Mode::Stopping;
  stop_ = true;
  // Held reports get one more try of the writer before it ends.
  for (auto& h : held_) to_write_.push_back(std::move(h));
  held_.clear();
  changed_locked();
}

void QvvrCache::end_run(bool to_direct) {
  MutexLock lock(mu_);
  mode_ = to_direct ? Mode::Direct : Mode::Stopping;
  changed_locked();
}

bool QvvrCache::running() {
  MutexLock lock(mu_);
  return mode_ == Mode::Running;
}

bool QvvrCache::direct() {
  MutexLock lock(mu_);
  return mode_ == Mode::Direct;
}

std::size_t QvvrCache::size() {
  MutexLock lock(mu_);
  return events_.size();
}

QvvrCount QvvrCache::count() {
  MutexLock lock(mu_);
  QvvrCount c;
  for (const auto& [event, e] : events_) (e.state == State::Kept ? c.on_disk : c.in_memory)++;
  return c;
}

std::int64_t QvvrCache::bytes() {
  MutexLock lock(mu_);
  return bytes_;
}

std::uint64_t QvvrCache::dropped() {
  MutexLock lock(mu_);
  return dropped_;
}

std::vector<std::shared_ptr<const QvvrReport>> QvvrCache::snapshot() {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<const QvvrReport>> out;
  out.reserve(events_.size());
  for (const auto& [event, e] : events_) out.push_back(e.made);
  return out;
}

std::size_t QvvrCache::journal_files() {
  MutexLock lock(mu_);
  return journals_.size();
}

std::int64_t QvvrCache::journal_bytes() {
  MutexLock lock(mu_);
  return journal_disk_bytes_;
}

bool QvvrCache::settled_locked() {
  if (loading_ || writer_busy_ || posting_ > 0 || !to_write_.empty() || !gones_.empty() || !to_unlink_.empty()) {
    return false;
  }
  const bool posters = mode_ == Mode::Running && !stop_ && retry_at_ms_ <= now_ms();
  for (const auto& [key, t] : terminals_) {
    if (t.order.empty()) continue;
    const Entry* head = t.order.begin()->second;
    if (head->state == State::Pending || head->state == State::Writing) return false;
    if (posters && t.posting == 0) return false;
  }
  return true;
}

bool QvvrCache::wait_settled(std::chrono::milliseconds limit) {
  const std::uint64_t until = now_ms() + static_cast<std::uint64_t>(limit.count());
  // Waits in slices, so a clock a test holds still cannot make it wait for ever.
  const std::int64_t slices = limit.count() / 20 + 1;
  MutexLock lock(mu_);
  for (std::int64_t i = 0; !settled_locked(); ++i) {
    if (i >= slices || now_ms() >= until) return false;
    changed_.wait_for(mu_, std::chrono::milliseconds(20));
  }
  return true;
}

std::uint64_t QvvrCache::retry_in_ms() {
  MutexLock lock(mu_);
  const std::uint64_t now = now_ms();
  return retry_at_ms_ > now ? retry_at_ms_ - now : 0;
}

void QvvrCache::wake() {
  MutexLock lock(mu_);
  changed_locked();
}
