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

QvvrCache& qvvr_cache() {
  static QvvrCache* cache = new QvvrCache;  // never destroyed: see the header
  return *cache;
}

void QvvrCache::forget_locked() {
  index_.clear();
  claims_.forget();
  to_write_.clear();
  held_.clear();
  gones_.clear();
  to_unlink_.clear();
  journals_.clear();
  watched_.clear();
  current_journal_ = 0;
  journal_live_bytes_ = 0;
  journal_disk_bytes_ = 0;
  rewrite_at_ms_ = 0;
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
  index_ = QvvrIndex();  // the count of drops starts again too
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

void QvvrCache::outcome_locked(const std::string& event, std::uint64_t seq, int outcome) {
  auto it = watched_.find({event, seq});
  if (it != watched_.end() && it->second == 0) it->second = outcome;
}

void QvvrCache::retire_locked(const std::string& event, const QvvrRetired& r) {
  QvvrEntry* held = index_.find(event);
  if (held != nullptr && held->seq > r.seq && held->state != QvvrState::Kept) {
    // The newer report is not on disk yet: the older copy stays until it is.
    held->replaces.push_back(r);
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

void QvvrCache::remove_locked(const std::string& event) {
  std::optional<QvvrEntry> e = index_.take(event);
  if (!e) return;
  if (e->state == QvvrState::Kept) {
    retire_locked(e->event, QvvrRetired{e->file, e->journal, e->seq, e->size});
  } else {
    outcome_locked(e->event, e->seq, -1);
  }
  for (const QvvrRetired& r : e->replaces) retire_locked(e->event, r);
}

void QvvrCache::kept_locked(QvvrEntry& e) {
  e.state = QvvrState::Kept;
  std::vector<QvvrRetired> older = std::move(e.replaces);
  e.replaces.clear();
  for (const QvvrRetired& r : older) retire_locked(e.event, r);
  outcome_locked(e.event, e.seq, 1);
}

QvvrEntry* QvvrCache::place_locked(QvvrEntry e) {
  QvvrIndex::Placed placed = index_.place(std::move(e));
  if (placed.refused) {
    // Read from disk but older than a report of its event made since.
    const QvvrEntry& r = *placed.refused;
    if (r.state == QvvrState::Kept) retire_locked(r.event, QvvrRetired{r.file, r.journal, r.seq, r.size});
    return nullptr;
  }
  QvvrEntry& in = *placed.entry;
  if (placed.replaced) {
    QvvrEntry& old = *placed.replaced;
    if (old.state != QvvrState::Kept) outcome_locked(old.event, old.seq, -1);
    std::vector<QvvrRetired> replaces = std::move(old.replaces);
    // A copy being written is retired by write_work_done once it exists; a
    // pending one is never written: its turn in to_write_ finds it gone.
    if (old.state == QvvrState::Kept) replaces.push_back(QvvrRetired{old.file, old.journal, old.seq, old.size});
    in.replaces = std::move(replaces);
  }
  if (in.state == QvvrState::Pending) to_write_.emplace_back(in.event, in.seq);
  if (in.state == QvvrState::Kept && !in.replaces.empty()) kept_locked(in);
  return &in;
}

void QvvrCache::enforce_bound_locked() {
  // Never a report being posted: its post's outcome must find it.
  const auto may_drop = [this](const QvvrEntry& e) {
    mu_.assert_held();  // called by next_over_bound, under this lock
    return !claims_.claimed(e.event, e.seq);
  };
  while (std::optional<std::string> victim = index_.next_over_bound(may_drop)) remove_locked(*victim);
}

std::vector<std::string> QvvrCache::take_drop_lines(bool now) {
  MutexLock lock(mu_);
  return index_.take_drop_lines(owner_, now_ms(), now);
}

std::string QvvrCache::dir() {
  MutexLock lock(mu_);
  return dir_;
}

QvvrAdded QvvrCache::add(std::shared_ptr<const QvvrReport> report, QvvrAdd how, bool watch) {
  MutexLock lock(mu_);
  QvvrAdded out;
  out.seq = next_seq_locked();
  QvvrEntry e;
  e.event = report->event;
  e.seq = out.seq;
  e.size = static_cast<std::int64_t>(report->text.size());
  // Whether the writer or the maker writes it is decided here, under the
  // lock a stop takes to switch the writer off.
  const bool queued = how == QvvrAdd::Queue && mode_ == Mode::Running && !stop_;
  out.write_here = how == QvvrAdd::Queue && !queued;
  if (!queued) {
    e.state = QvvrState::Writing;
    e.file = qvvr_cache_file_name(e.event, owner_, out.seq);
    out.file = e.file;
  }
  e.made = std::move(report);
  const std::string event = e.event;
  QvvrEntry* placed = place_locked(std::move(e));
  if (how == QvvrAdd::PostHere && placed != nullptr) claims_.take(placed->terminal, event, out.seq);
  if (watch) watched_[{event, out.seq}] = 0;
  const std::uint64_t dropped_before = index_.dropped();
  enforce_bound_locked();
  // A report just made is no job yet (it waits for its write); only a drop
  // by the bound may leave a terminal's next report at the head of its line.
  changed_locked(/*jobs=*/index_.dropped() != dropped_before);
  return out;
}

void QvvrCache::written(const std::string& event, std::uint64_t seq, bool ok, bool in_place, const std::string&) {
  MutexLock lock(mu_);
  QvvrEntry* held = index_.find(event);
  const bool current = held != nullptr && held->seq == seq && held->state == QvvrState::Writing;
  const std::string file = current ? held->file : qvvr_cache_file_name(event, owner_, seq);
  if (!current) {
    // Replaced or dropped while it was written.
    if (ok || in_place) retire_locked(event, QvvrRetired{file, 0, seq, 0});
  } else if (ok || in_place) {
    kept_locked(*held);
  } else {
    QvvrEntry& e = *held;
    e.state = QvvrState::Held;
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
    QvvrEntry e;
    e.event = r.report->event;
    e.seq = r.seq;
    e.size = static_cast<std::int64_t>(r.report->text.size());
    e.state = QvvrState::Kept;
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
          QvvrEntry* e = index_.find(event);
          if (e == nullptr || e->seq != seq) continue;
          if (e->state != QvvrState::Pending && e->state != QvvrState::Held) continue;
          e->state = QvvrState::Writing;
          work.puts.push_back(QvvrPut{e->made, e->seq, 0});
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
          index_.for_each([&](const QvvrEntry& e) {
            if (e.state == QvvrState::Kept && e.journal == move_from) {
              work.puts.push_back(QvvrPut{e.made, e.seq, move_from});
            }
          });
        }
      }
      work.unlinks.swap(to_unlink_);
      const bool drops_due = index_.drop_lines_due(now);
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
    if (index_.drops_unsaid()) {
      const std::uint64_t due = index_.next_drop_lines_ms();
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
    QvvrEntry* held = index_.find(event);
    const bool current = held != nullptr && held->seq == p.seq;
    if (!result.ok) {
      if (p.from == 0 && current && held->state == QvvrState::Writing) {
        QvvrEntry& e = *held;
        e.state = QvvrState::Held;
        held_.emplace_back(e.event, e.seq);
        outcome_locked(e.event, e.seq, -1);
      }
      continue;
    }
    // The copy is on disk in this journal file.
    ++journals_[work.journal].live;
    journal_live_bytes_ += size;
    if (p.from != 0) {
      if (current && held->state == QvvrState::Kept && held->journal == p.from) {
        // Moved: the older copy is no longer needed (no "gone": one would
        // cancel the new copy too, which has the same number).
        QvvrEntry& e = *held;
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
    if (current && held->state == QvvrState::Writing) {
      held->journal = work.journal;
      held->file.clear();
      kept_locked(*held);
    } else if (current) {
      // The same report is kept otherwise: this copy is spare.
      auto j = journals_.find(work.journal);
      if (j != journals_.end() && j->second.live > 0) --j->second.live;
      journal_live_bytes_ -= size;
    } else {
      retire_locked(event, QvvrRetired{std::string(), work.journal, p.seq, size});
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

QvvrPostJob QvvrCache::job_for_locked(QvvrEntry& e, bool claim) {
  QvvrPostJob job;
  job.event = e.event;
  job.seq = e.seq;
  job.terminal = e.terminal;
  job.dir = dir_;
  job.bad_dir = bad_dir_;
  job.file = e.state == QvvrState::Kept ? e.file : std::string();
  job.terminal_id = e.made->terminal_id;
  job.made = e.made;
  job.first_attempt = !e.attempted;
  e.attempted = true;
  if (claim) claims_.take(e.terminal, e.event, e.seq);
  return job;
}

std::optional<QvvrPostJob> QvvrCache::next_job(bool wait) {
  MutexLock lock(mu_);
  for (;;) {
    if (wait && (stop_ || mode_ != Mode::Running)) return std::nullopt;
    const std::uint64_t now = now_ms();
    const bool paused = wait && claims_.paused(now);
    if (!loading_ && (loaded_ || !wait) && !paused) {
      QvvrEntry* best = nullptr;
      index_.for_each_oldest([&](const std::string& terminal, QvvrEntry& head) {
        mu_.assert_held();  // called by for_each_oldest, under this lock
        if (claims_.busy(terminal)) return;
        // A report goes out once it is on disk (or held in memory because
        // the disk refused it); the newer ones of its terminal wait behind.
        if (claims_.claimed(head.event, head.seq) || head.state == QvvrState::Pending ||
            head.state == QvvrState::Writing) {
          return;
        }
        if (best == nullptr || head.seq < best->seq) best = &head;
      });
      if (best != nullptr) return job_for_locked(*best, true);
    }
    if (!wait) return std::nullopt;
    if (paused) {
      jobs_.wait_for(mu_, std::chrono::milliseconds(claims_.pause_ends_ms() - now));
    } else {
      jobs_.wait(mu_);
    }
  }
}

std::optional<QvvrPostJob> QvvrCache::claim(const std::string& event, std::uint64_t seq) {
  MutexLock lock(mu_);
  QvvrEntry* held = index_.find(event);
  if (held == nullptr || held->seq != seq) {
    // Replaced while it was written: nothing left to post.
    claims_.release(qvvr_terminal_of_event(event), event, seq);
    claims_.done();
    changed_locked();
    return std::nullopt;
  }
  return job_for_locked(*held, /*claim=*/false);
}

std::vector<std::string> QvvrCache::post_done(const QvvrPostJob& job, bool delivered, std::uint64_t* retry_ms,
                                              bool bad_request, bool* set_aside) {
  if (set_aside != nullptr) *set_aside = false;
  if (retry_ms != nullptr) *retry_ms = 0;
  MutexLock lock(mu_);
  claims_.release(job.terminal, job.event, job.seq);
  QvvrEntry* held = index_.find(job.event);
  const bool current = held != nullptr && held->seq == job.seq;
  if (delivered) {
    claims_.delivered();
    if (current) remove_locked(job.event);
  } else {
    const std::uint64_t pause = claims_.refused(now_ms());
    if (pause != 0 && retry_ms != nullptr) *retry_ms = pause;
    if (current) {
      held->bad_requests = bad_request ? held->bad_requests + 1 : 0;
      if (held->bad_requests >= kQvvrBadRequestsToSetAside) {
        // Its own file is moved aside by the caller (the text of one in the
        // journal is written there); copies of it go. The service answered:
        // the next report need not wait.
        held->file.clear();
        remove_locked(job.event);
        claims_.answered();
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
  claims_.done();
  changed_locked();
}

void QvvrCache::unclaim(const QvvrPostJob& job) {
  MutexLock lock(mu_);
  claims_.release(job.terminal, job.event, job.seq);
  claims_.done();
  changed_locked();
}

void QvvrCache::begin_run() {
  MutexLock lock(mu_);
  mode_ = Mode::Running;
  stop_ = false;
  writer_busy_ = false;
  // Posts a stop gave up on belong to no one now.
  claims_.begin_run();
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
  return index_.size();
}

QvvrCount QvvrCache::count() {
  MutexLock lock(mu_);
  QvvrCount c;
  index_.for_each([&](const QvvrEntry& e) { (e.state == QvvrState::Kept ? c.on_disk : c.in_memory)++; });
  return c;
}

std::int64_t QvvrCache::bytes() {
  MutexLock lock(mu_);
  return index_.bytes();
}

std::uint64_t QvvrCache::dropped() {
  MutexLock lock(mu_);
  return index_.dropped();
}

std::vector<std::shared_ptr<const QvvrReport>> QvvrCache::snapshot() {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<const QvvrReport>> out;
  out.reserve(index_.size());
  index_.for_each([&](const QvvrEntry& e) { out.push_back(e.made); });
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
  if (loading_ || writer_busy_ || claims_.posters_busy() || !to_write_.empty() || !gones_.empty() ||
      !to_unlink_.empty()) {
    return false;
  }
  const bool posters = mode_ == Mode::Running && !stop_ && !claims_.paused(now_ms());
  bool settled = true;
  index_.for_each_oldest([&](const std::string& terminal, const QvvrEntry& head) {
    mu_.assert_held();  // called by for_each_oldest, under this lock
    if (head.state == QvvrState::Pending || head.state == QvvrState::Writing) settled = false;
    if (posters && !claims_.busy(terminal)) settled = false;
  });
  return settled;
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
  return claims_.paused(now) ? claims_.pause_ends_ms() - now : 0;
}

void QvvrCache::wake() {
  MutexLock lock(mu_);
  changed_locked();
}
