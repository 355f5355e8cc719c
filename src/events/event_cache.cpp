#include "events/event_cache.h"

#include <algorithm>

#include "core/clock.h"
#include "core/console_sink.h"
#include "log/log.h"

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

void QvvrCache::bind(const std::string& dir, const std::string& bad_dir, const std::string& owner) {
  MutexLock lock(mu_);
  if (bound_ && dir == dir_ && owner == owner_) return;
  dir_ = dir;
  bad_dir_ = bad_dir;
  owner_ = owner;
  bound_ = true;
  loaded_ = false;
  loading_ = false;
  events_.clear();
  order_.clear();
  to_write_.clear();
  to_unlink_.clear();
  bytes_ = 0;
  dropped_ = 0;
  backoff_ms_ = 0;
  retry_at_ms_ = 0;
}

void QvvrCache::clear() {
  MutexLock lock(mu_);
  events_.clear();
  order_.clear();
  to_write_.clear();
  to_unlink_.clear();
  bytes_ = 0;
  backoff_ms_ = 0;
  retry_at_ms_ = 0;
  loaded_ = true;
  changed_.signal_all();
}

std::uint64_t QvvrCache::next_seq_locked() {
  last_seq_ = std::max(last_seq_ + 1, wall_us());
  return last_seq_;
}

bool QvvrCache::retire_file_locked(const std::string& event, const std::string& file) {
  auto it = events_.find(event);
  if (it != events_.end() && it->second.state != State::Written) {
    it->second.replaces.push_back(file);
    return false;
  }
  return true;
}

void QvvrCache::remove_locked(Entry& e, std::vector<std::string>& unlink) {
  order_.erase(OrderKey{e.seq, &e});
  bytes_ -= e.size;
  // A file being written now is retired by write_work_done once it exists.
  if (e.state == State::Written) unlink.push_back(e.file);
  for (std::string& f : e.replaces) unlink.push_back(std::move(f));
  const std::string key = e.event;
  events_.erase(key);
}

void QvvrCache::place_locked(Entry e) {
  auto it = events_.find(e.event);
  if (it != events_.end()) {
    Entry& old = it->second;
    if (old.file == e.file) return;  // the same file seen twice
    if (old.seq > e.seq) {
      // Read from disk but older than a report of its event made since.
      if (e.state == State::Written && retire_file_locked(e.event, e.file)) to_unlink_.push_back(e.file);
      return;
    }
    order_.erase(OrderKey{old.seq, &old});
    bytes_ -= old.size;
    e.older_in_flight = old.in_flight || old.older_in_flight;
    e.replaces = std::move(old.replaces);
    if (old.state == State::Written) e.replaces.push_back(old.file);
    // A Writing one is retired by write_work_done; a Pending one was never
    // written, and its turn in to_write_ finds it gone.
    old = std::move(e);
  } else {
    it = events_.emplace(e.event, std::move(e)).first;
  }
  Entry& placed = it->second;
  order_.insert(OrderKey{placed.seq, &placed});
  bytes_ += placed.size;
  if (placed.state == State::Pending) to_write_.emplace_back(placed.event, placed.seq);
  if (placed.state == State::Written && !placed.replaces.empty()) {
    for (std::string& f : placed.replaces) to_unlink_.push_back(std::move(f));
    placed.replaces.clear();
  }
}

std::vector<std::string> QvvrCache::enforce_bound_locked() {
  std::vector<std::string> lines;
  while (bytes_ > kQvvrCacheMaxBytes) {
    auto victim = std::find_if(order_.begin(), order_.end(), [](const OrderKey& k) { return !k.second->in_flight; });
    if (victim == order_.end()) break;
    Entry& e = events_.at(victim->second->event);
    const std::string file = e.file;
    remove_locked(e, to_unlink_);
    ++dropped_;
    lines.push_back("【WARN】event-report cache of " + owner_ + " over " + std::to_string(kQvvrCacheMaxBytes) +
                    " bytes: report " + file + " dropped unsent (" + std::to_string(dropped_) + " dropped so far)");
  }
  if (!lines.empty()) changed_.signal_all();
  return lines;
}

void QvvrCache::say_dropped(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    console_error(line);
    log_warn("process", line.c_str());
  }
}

std::string QvvrCache::dir() {
  MutexLock lock(mu_);
  return dir_;
}

std::uint64_t QvvrCache::add(std::shared_ptr<const QvvrReport> report, QvvrAdd how, std::string* file) {
  std::vector<std::string> dropped;
  std::uint64_t seq = 0;
  {
    MutexLock lock(mu_);
    seq = next_seq_locked();
    Entry e;
    e.event = report->event;
    e.seq = seq;
    e.file = qvvr_cache_file_name(e.event, owner_, seq);
    e.size = static_cast<std::int64_t>(report->text.size());
    e.state = how == QvvrAdd::Queue ? State::Pending : State::Writing;
    if (how == QvvrAdd::PostHere) {
      e.in_flight = true;
      ++posting_;
    }
    e.terminal_id = report->terminal_id;
    e.made = std::move(report);
    if (file != nullptr) *file = e.file;
    place_locked(std::move(e));
    dropped = enforce_bound_locked();
    changed_.signal_all();
  }
  say_dropped(dropped);
  return seq;
}

void QvvrCache::written(const std::string& event, std::uint64_t seq, const AtomicWriteResult& result) {
  std::vector<std::string> failed;
  {
    MutexLock lock(mu_);
    QvvrWriteWork work;
    auto it = events_.find(event);
    const bool current = it != events_.end() && it->second.seq == seq;
    work.writes.push_back(QvvrWrite{event, seq, current ? it->second.file : qvvr_cache_file_name(event, owner_, seq),
                                    nullptr});
    failed = apply_writes_locked(work, {result});
  }
  say_write_failures(failed);
}

bool QvvrCache::loaded() {
  MutexLock lock(mu_);
  return loaded_ || loading_;
}

bool QvvrCache::begin_load(std::string& dir, std::string& owner) {
  MutexLock lock(mu_);
  if (loaded_ || loading_) return false;
  loading_ = true;
  dir = dir_;
  owner = owner_;
  return true;
}

void QvvrCache::end_load(QvvrCacheScan scan) {
  std::vector<std::string> dropped;
  {
    MutexLock lock(mu_);
    for (QvvrCachedFile& f : scan.own) {
      Entry e;
      e.event = std::move(f.name.event);
      e.seq = f.name.seq;
      e.file = std::move(f.file);
      e.size = f.size;
      e.state = State::Written;
      e.attempted = true;
      last_seq_ = std::max(last_seq_, e.seq);
      place_locked(std::move(e));
    }
    dropped = enforce_bound_locked();
    loading_ = false;
    loaded_ = true;
    changed_.signal_all();
  }
  for (const std::string& p : scan.problems) console_error(p);
  say_dropped(dropped);
}

bool QvvrCache::take_write_work(QvvrWriteWork& work, std::uint64_t generation) {
  work.writes.clear();
  work.unlinks.clear();
  MutexLock lock(mu_);
  for (;;) {
    while (!to_write_.empty() && work.writes.size() < kQvvrWriteBatch) {
      auto [event, seq] = std::move(to_write_.front());
      to_write_.pop_front();
      auto it = events_.find(event);
      if (it == events_.end() || it->second.seq != seq || it->second.state != State::Pending) continue;
      it->second.state = State::Writing;
      work.writes.push_back(QvvrWrite{event, seq, it->second.file, it->second.made});
    }
    work.unlinks.swap(to_unlink_);
    if (!work.writes.empty() || !work.unlinks.empty()) {
      work.dir = dir_;
      writer_busy_ = true;
      return true;
    }
    if (stop_ || generation != generation_) return false;
    changed_.wait(mu_);
  }
}

std::vector<std::string> QvvrCache::apply_writes_locked(const QvvrWriteWork& work,
                                                       const std::vector<AtomicWriteResult>& results) {
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < work.writes.size(); ++i) {
    const QvvrWrite& w = work.writes[i];
    // A write the writer did not get to (it was interrupted) counts as failed.
    const bool ok = i < results.size() && results[i].ok;
    auto it = events_.find(w.event);
    if (it == events_.end() || it->second.seq != w.seq) {
      // Replaced or dropped while it was written: its file is not needed
      // once the event's newest report is on disk.
      if (ok && retire_file_locked(w.event, w.file)) to_unlink_.push_back(w.file);
      continue;
    }
    Entry& e = it->second;
    if (ok) {
      e.state = State::Written;
      for (std::string& f : e.replaces) to_unlink_.push_back(std::move(f));
      e.replaces.clear();
      // The text stays in memory for its first post only.
      if (e.attempted) e.made.reset();
    } else {
      e.state = State::Held;
      failed.push_back("【ERROR】event report " + w.file + " not cached (" +
                       (i < results.size() ? results[i].error : std::string("interrupted")) +
                       "); kept in memory for the next try");
    }
  }
  changed_.signal_all();
  return failed;
}

void QvvrCache::say_write_failures(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    log_error("process", "【ERROR】无法将暂态事件写入本地缓存");
    console_error(line);
    log_error("process", line.c_str());
  }
}

void QvvrCache::write_work_done(const QvvrWriteWork& work, const std::vector<AtomicWriteResult>& results) {
  std::vector<std::string> failed;
  {
    MutexLock lock(mu_);
    failed = apply_writes_locked(work, results);
    writer_busy_ = false;
  }
  say_write_failures(failed);
}

std::vector<std::string> QvvrCache::take_unlinks() {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.swap(to_unlink_);
  changed_.signal_all();
  return out;
}

QvvrPostJob QvvrCache::job_for_locked(Entry& e, bool claim) {
  QvvrPostJob job;
  job.event = e.event;
  job.seq = e.seq;
  job.dir = dir_;
  job.bad_dir = bad_dir_;
  job.file = e.state == State::Written ? e.file : std::string();
  job.terminal_id = e.terminal_id;
  job.made = e.made;
  job.first_attempt = !e.attempted;
  e.attempted = true;
  if (claim) {
    e.in_flight = true;
    ++posting_;
  }
  if (e.state == State::Written) e.made.reset();
  return job;
}

std::optional<QvvrPostJob> QvvrCache::next_job(bool wait, std::uint64_t generation) {
  MutexLock lock(mu_);
  for (;;) {
    if (wait && (stop_ || generation != generation_)) return std::nullopt;
    const std::uint64_t now = now_ms();
    const bool waiting_retry = wait && retry_at_ms_ > now;
    if (!loading_ && !waiting_retry) {
      for (const OrderKey& k : order_) {
        Entry& e = events_.at(k.second->event);
        if (e.in_flight || e.older_in_flight) continue;
        // Written ahead: a report goes out once it is on disk (or held in
        // memory because it could not be); the newer ones wait behind it.
        if (e.state == State::Pending || e.state == State::Writing) break;
        return job_for_locked(e);
      }
    }
    if (!wait) return std::nullopt;
    if (waiting_retry) {
      changed_.wait_for(mu_, std::chrono::milliseconds(retry_at_ms_ - now));
    } else {
      changed_.wait(mu_);
    }
  }
}

void QvvrCache::older_done_locked(const QvvrPostJob& job) {
  auto it = events_.find(job.event);
  if (it != events_.end() && it->second.seq > job.seq) it->second.older_in_flight = false;
}

std::optional<QvvrPostJob> QvvrCache::claim(const std::string& event, std::uint64_t seq) {
  MutexLock lock(mu_);
  auto it = events_.find(event);
  if (it == events_.end() || it->second.seq != seq) {
    --posting_;  // replaced while it was written: nothing left to post
    QvvrPostJob gone;
    gone.event = event;
    gone.seq = seq;
    older_done_locked(gone);
    changed_.signal_all();
    return std::nullopt;
  }
  return job_for_locked(it->second, /*claim=*/false);
}

std::vector<std::string> QvvrCache::post_done(const QvvrPostJob& job, bool delivered, std::uint64_t* retry_ms,
                                              bool bad_request, bool* set_aside) {
  std::vector<std::string> unlink;
  if (set_aside != nullptr) *set_aside = false;
  MutexLock lock(mu_);
  auto it = events_.find(job.event);
  const bool current = it != events_.end() && it->second.seq == job.seq;
  if (!current) older_done_locked(job);
  if (delivered) {
    backoff_ms_ = 0;
    retry_at_ms_ = 0;
    if (current) {
      remove_locked(it->second, unlink);
    } else if (!job.file.empty() && retire_file_locked(job.event, job.file)) {
      unlink.push_back(job.file);
    }
  } else {
    backoff_ms_ = backoff_ms_ == 0 ? kQvvrRetryFirstMs : std::min(backoff_ms_ * 2, kQvvrRetryMaxMs);
    retry_at_ms_ = now_ms() + backoff_ms_;
    if (retry_ms != nullptr) *retry_ms = backoff_ms_;
    if (current) {
      Entry& e = it->second;
      e.in_flight = false;
      e.bad_requests = bad_request ? e.bad_requests + 1 : 0;
      if (e.bad_requests >= kQvvrBadRequestsToSetAside) {
        // Its own file is moved aside by the caller; older copies go. The
        // service answered: the next report need not wait.
        e.state = State::Held;
        remove_locked(e, unlink);
        retry_at_ms_ = 0;
        if (retry_ms != nullptr) *retry_ms = 0;
        if (set_aside != nullptr) *set_aside = true;
      }
    }
  }
  changed_.signal_all();
  return unlink;
}

void QvvrCache::end_job() {
  MutexLock lock(mu_);
  --posting_;
  changed_.signal_all();
}

void QvvrCache::unclaim(const QvvrPostJob& job) {
  MutexLock lock(mu_);
  --posting_;
  auto it = events_.find(job.event);
  if (it != events_.end() && it->second.seq == job.seq) it->second.in_flight = false;
  older_done_locked(job);
  changed_.signal_all();
}

void QvvrCache::forget(const QvvrPostJob& job) {
  MutexLock lock(mu_);
  --posting_;
  auto it = events_.find(job.event);
  if (it != events_.end() && it->second.seq == job.seq) {
    // Its own file is gone or set aside; older copies of its event go too.
    it->second.state = State::Held;
    remove_locked(it->second, to_unlink_);
  }
  older_done_locked(job);
  changed_.signal_all();
}

std::uint64_t QvvrCache::begin_generation() {
  MutexLock lock(mu_);
  ++generation_;
  stop_ = false;
  given_up_ = false;
  // Posts a stop gave up on belong to no one now.
  for (auto& [event, e] : events_) e.in_flight = e.older_in_flight = false;
  return generation_;
}

void QvvrCache::request_stop() {
  MutexLock lock(mu_);
  stop_ = true;
  changed_.signal_all();
}

bool QvvrCache::stop_requested(std::uint64_t generation) {
  MutexLock lock(mu_);
  return stop_ || generation != generation_;
}

void QvvrCache::worker_started() {
  MutexLock lock(mu_);
  ++workers_;
}

void QvvrCache::worker_ended() {
  MutexLock lock(mu_);
  --workers_;
  changed_.signal_all();
}

bool QvvrCache::set_posting(std::uint64_t generation, bool posting) {
  MutexLock lock(mu_);
  if (generation != generation_ || given_up_) return false;
  if (posting) {
    // Asked to stop before the post began: the report waits on disk.
    if (stop_) return false;
    ++workers_in_post_;
  } else {
    --workers_in_post_;
  }
  changed_.signal_all();
  return true;
}

bool QvvrCache::wait_workers_ended(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (workers_ > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Past the bound: a worker held up by the web service is left to
      // finish its post and end without touching the cache after it
      // (set_posting tells it); it no longer counts.
      given_up_ = true;
      workers_ -= workers_in_post_;
      posting_ -= workers_in_post_;
      workers_in_post_ = 0;
      return false;
    }
    changed_.wait_until(mu_, deadline);
  }
  return true;
}

std::vector<std::pair<std::shared_ptr<const QvvrReport>, std::string>> QvvrCache::snapshot() {
  MutexLock lock(mu_);
  std::vector<std::pair<std::shared_ptr<const QvvrReport>, std::string>> out;
  out.reserve(events_.size());
  for (const auto& [event, e] : events_) {
    if (e.made != nullptr) {
      out.emplace_back(e.made, std::string());
    } else if (!e.file.empty()) {
      out.emplace_back(nullptr, dir_ + e.file);
    }
  }
  return out;
}

std::size_t QvvrCache::size() {
  MutexLock lock(mu_);
  return events_.size();
}

std::int64_t QvvrCache::bytes() {
  MutexLock lock(mu_);
  return bytes_;
}

std::uint64_t QvvrCache::dropped() {
  MutexLock lock(mu_);
  return dropped_;
}

bool QvvrCache::settled_locked() {
  if (loading_ || writer_busy_ || posting_ > 0 || !to_write_.empty() || !to_unlink_.empty()) return false;
  bool postable = false;
  for (const OrderKey& k : order_) {
    if (k.second->state == State::Pending || k.second->state == State::Writing) return false;
    postable = postable || (!k.second->in_flight && !k.second->older_in_flight);
  }
  // Reports that no worker would post now wait for a later run.
  return !postable || workers_ == 0 || stop_ || retry_at_ms_ > now_ms();
}

bool QvvrCache::wait_settled(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (!settled_locked()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_until(mu_, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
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
  changed_.signal_all();
}
