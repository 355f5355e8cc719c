// The event-report cache in memory: every report not yet delivered, newest
// per event, in the order the reports were made, with the schedule of the
// next delivery attempt. Its files (event_cache_files.h) are written ahead:
// a report is in the cache from the moment it is made, on disk a moment
// later, and leaves both once the web service has taken it.
//
// The index (event, sequence number, file, size, state) is all the cache
// needs to store, order, bound and remove reports: nothing here scans the
// directory or waits for a disk or a network. The I/O is done by the
// callers without the lock: the writer thread writes and removes files,
// the poster reads and posts them (event_report_queue.h).
//
// Rules the cache keeps:
// - One report per event: a newer report of an event replaces the older
//   one in the index at once; the older file is removed only once the
//   newer one is on disk, so a crash in between leaves one of the two, and
//   a start-up keeps the one with the higher sequence number.
// - Order: reports go to the poster oldest first (sequence numbers, which
//   grow with the wall clock's microseconds and never go back within a
//   process or below a number found on disk).
// - Bound: the reports of this process add up to at most kQvvrCacheMaxBytes;
//   past it the oldest go, each named in a WARN line with the count so far.
// - Back-off: a post that is refused ends the poster's run; the next waits
//   kQvvrRetryFirstMs, doubling up to kQvvrRetryMaxMs, and a delivered post
//   ends the wait.
//
// Thread-safe; one mutex, never held over I/O or a call out of the cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/mutex.h"
#include "events/event_cache_files.h"
#include "events/event_report.h"

inline constexpr std::int64_t kQvvrCacheMaxBytes = 10485760;
inline constexpr std::uint64_t kQvvrRetryFirstMs = 30000;
inline constexpr std::uint64_t kQvvrRetryMaxMs = 600000;
// Answers that refuse the request itself (400, 413, 422) this many times in
// a row set a report aside: in the order the reports go out, one the service
// never takes would hold up every later one.
inline constexpr int kQvvrBadRequestsToSetAside = 3;
// The most files the writer takes in one go; the rest wait for its next turn.
inline constexpr std::size_t kQvvrWriteBatch = 256;

// One report handed to a poster.
struct QvvrPostJob {
  std::string event;
  std::uint64_t seq = 0;
  std::string dir;      // the cache directory and where unreadable files go
  std::string bad_dir;
  std::string file;     // in the cache directory; empty while it exists only in memory
  std::string terminal_id;  // whose console share its lines use (reports made in this run)
  // The report as made in this run, on its first attempt (its log lines and
  // console share) or while it is in memory only; null for a report read
  // from disk at start.
  std::shared_ptr<const QvvrReport> made;
  bool first_attempt = false;
};

// One file for the writer to write.
struct QvvrWrite {
  std::string event;
  std::uint64_t seq = 0;
  std::string file;
  std::shared_ptr<const QvvrReport> report;
};

// How a report comes into the cache.
enum class QvvrAdd {
  Queue,      // the writer writes it, the poster posts it
  WriteHere,  // the caller writes it (written()); the poster posts it
  PostHere,   // the caller writes it and posts it (claim()); the poster leaves it alone
};

struct QvvrWriteWork {
  std::string dir;
  std::vector<QvvrWrite> writes;
  std::vector<std::string> unlinks;   // file names in dir
};

class QvvrCache {
 public:
  QvvrCache() = default;
  QvvrCache(const QvvrCache&) = delete;
  QvvrCache& operator=(const QvvrCache&) = delete;

  // Points the cache at `dir` (and `bad_dir`, for reports that do not
  // parse) under `owner`'s file names; when that is not where it points
  // already, everything it held is forgotten and it counts as not loaded.
  // Only while no thread works on the cache (start-up, tests).
  void bind(const std::string& dir, const std::string& bad_dir, const std::string& owner) EXCLUDES(mu_);
  // Forgets every report it holds (their files stay), as if freshly loaded
  // from an empty directory. Only while no thread works on the cache.
  void clear() EXCLUDES(mu_);

  // --- making reports (any thread; no I/O, the lock held briefly) ---
  // A report made now, in the way `how` says; `file` receives its file
  // name. Returns its sequence number. Reports dropped by the bound are
  // named on the console.
  std::uint64_t add(std::shared_ptr<const QvvrReport> report, QvvrAdd how = QvvrAdd::Queue,
                    std::string* file = nullptr) EXCLUDES(mu_);
  // The directory the cache is bound to.
  std::string dir() EXCLUDES(mu_);
  // The caller's own write of a report added with WriteHere or PostHere.
  void written(const std::string& event, std::uint64_t seq, const AtomicWriteResult& result) EXCLUDES(mu_);

  // --- loading (the files of an earlier run) ---
  // Whether the files of the directory have been read in (or are being).
  bool loaded() EXCLUDES(mu_);
  // Marks the load begun; false when it has begun already. Until it ends
  // the poster waits, so reports go out in order from the first.
  bool begin_load(std::string& dir, std::string& owner) EXCLUDES(mu_);
  void end_load(QvvrCacheScan scan) EXCLUDES(mu_);

  // --- the writer ---
  // Waits until there are files to write or remove, or `stop` was asked
  // (then it hands over what is left, and false once nothing is).
  bool take_write_work(QvvrWriteWork& work, std::uint64_t generation) EXCLUDES(mu_);
  void write_work_done(const QvvrWriteWork& work, const std::vector<AtomicWriteResult>& results) EXCLUDES(mu_);

  // Files to remove, for a caller that works without the writer thread.
  std::vector<std::string> take_unlinks() EXCLUDES(mu_);

  // --- the posters ---
  // The oldest report due now; with `wait`, waits for one (or for the end
  // of the back-off), and gives nullopt once the generation is stopped.
  // Without `wait` (a run on the caller's thread) the back-off is ignored.
  std::optional<QvvrPostJob> next_job(bool wait, std::uint64_t generation) EXCLUDES(mu_);
  // The job of a report added with PostHere, once written(); nullopt when
  // a newer report of its event replaced it meanwhile.
  std::optional<QvvrPostJob> claim(const std::string& event, std::uint64_t seq) EXCLUDES(mu_);
  // The outcome of a job's post. Delivered: the report leaves the cache;
  // the files to remove now are returned. Otherwise the report stays and
  // the back-off grows; `retry_ms` says how long the next try waits. A
  // refusal of the request itself (`bad_request`) that is the report's
  // kQvvrBadRequestsToSetAside-th in a row takes it out of the cache:
  // `set_aside` is then true and its file is to be moved aside.
  std::vector<std::string> post_done(const QvvrPostJob& job, bool delivered, std::uint64_t* retry_ms = nullptr,
                                     bool bad_request = false, bool* set_aside = nullptr) EXCLUDES(mu_);
  // The poster is done with a job after post_done (its lines written).
  void end_job() EXCLUDES(mu_);
  // A job not posted after all (a stop came first): it waits on.
  void unclaim(const QvvrPostJob& job) EXCLUDES(mu_);
  // A job whose file is gone or was set aside: it leaves the cache.
  void forget(const QvvrPostJob& job) EXCLUDES(mu_);

  // --- workers' life ---
  // A new generation of workers: clears a stop and every claim of the last.
  std::uint64_t begin_generation() EXCLUDES(mu_);
  void request_stop() EXCLUDES(mu_);
  bool stop_requested(std::uint64_t generation) EXCLUDES(mu_);
  // Each worker thread says when it starts, while it waits on the network,
  // and when it ends.
  void worker_started() EXCLUDES(mu_);
  void worker_ended() EXCLUDES(mu_);
  // Marks a poster of `generation` as in a post (true) or back from it
  // (false). False means: do not post (a stop came first), or, on the way
  // back, the stop gave up on this worker: it must end at once, touching
  // nothing.
  bool set_posting(std::uint64_t generation, bool posting) EXCLUDES(mu_);
  // Waits until every worker has ended or `deadline`; workers still in a
  // post at the deadline are given up (set_posting tells them). True when
  // all ended, false when one was given up or is still busy.
  bool wait_workers_ended(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // --- looking on ---
  // Each report in the index now: as made in this run (first), or else the
  // path of the file that holds it (second).
  std::vector<std::pair<std::shared_ptr<const QvvrReport>, std::string>> snapshot() EXCLUDES(mu_);
  std::size_t size() EXCLUDES(mu_);
  std::int64_t bytes() EXCLUDES(mu_);
  std::uint64_t dropped() EXCLUDES(mu_);
  // True once nothing is left to write, remove or post now (reports that
  // wait for the back-off's end count as settled); false after `limit`.
  bool wait_settled(std::chrono::milliseconds limit) EXCLUDES(mu_);
  // Milliseconds until the back-off ends, 0 when none is in force.
  std::uint64_t retry_in_ms() EXCLUDES(mu_);
  // Wakes waiting workers (after a test moved the clock).
  void wake() EXCLUDES(mu_);

 private:
  enum class State { Pending, Writing, Written, Held };
  struct Entry {
    std::string event;
    std::uint64_t seq = 0;
    std::string file;
    std::int64_t size = 0;
    std::string terminal_id;
    State state = State::Pending;
    bool in_flight = false;
    // An older report of its event is being posted (the poster and a direct
    // post at once): this one waits for that post to end.
    bool older_in_flight = false;
    bool attempted = false;
    int bad_requests = 0;   // refusals of the request itself in a row
    std::shared_ptr<const QvvrReport> made;
    // Files of older reports of this event, removed once this one is on
    // disk (or gone).
    std::vector<std::string> replaces;
  };
  using OrderKey = std::pair<std::uint64_t, const Entry*>;

  std::uint64_t next_seq_locked() REQUIRES(mu_);
  void place_locked(Entry e) REQUIRES(mu_);
  // The entry leaves index and order; its files go to the unlink list.
  void remove_locked(Entry& e, std::vector<std::string>& unlink) REQUIRES(mu_);
  // An older file of `event` that is no longer needed once the event's
  // newest report is on disk; true when that is so already (the caller
  // removes it), else it waits in the newest report's list.
  bool retire_file_locked(const std::string& event, const std::string& file) REQUIRES(mu_);
  std::vector<std::string> enforce_bound_locked() REQUIRES(mu_);
  // Files written (or not): returns the lines of the failed ones.
  std::vector<std::string> apply_writes_locked(const QvvrWriteWork& work, const std::vector<AtomicWriteResult>& results)
      REQUIRES(mu_);
  static void say_write_failures(const std::vector<std::string>& lines);
  QvvrPostJob job_for_locked(Entry& e, bool claim = true) REQUIRES(mu_);
  bool settled_locked() REQUIRES(mu_);
  // A job that is no longer its event's newest report has ended: the newer
  // one may go.
  void older_done_locked(const QvvrPostJob& job) REQUIRES(mu_);
  static void say_dropped(const std::vector<std::string>& lines);

  Mutex mu_;
  CondVar changed_;
  std::string dir_ GUARDED_BY(mu_);
  std::string bad_dir_ GUARDED_BY(mu_);
  std::string owner_ GUARDED_BY(mu_);
  bool bound_ GUARDED_BY(mu_) = false;
  bool loaded_ GUARDED_BY(mu_) = false;
  bool loading_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, Entry> events_ GUARDED_BY(mu_);
  std::set<OrderKey> order_ GUARDED_BY(mu_);
  std::deque<std::pair<std::string, std::uint64_t>> to_write_ GUARDED_BY(mu_);
  std::vector<std::string> to_unlink_ GUARDED_BY(mu_);
  std::int64_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t last_seq_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::uint64_t backoff_ms_ GUARDED_BY(mu_) = 0;
  std::uint64_t retry_at_ms_ GUARDED_BY(mu_) = 0;
  bool writer_busy_ GUARDED_BY(mu_) = false;
  int posting_ GUARDED_BY(mu_) = 0;
  int workers_ GUARDED_BY(mu_) = 0;
  int workers_in_post_ GUARDED_BY(mu_) = 0;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  bool given_up_ GUARDED_BY(mu_) = false;
};

// The process's cache; never destroyed, so a worker given up at a stop
// may still look at it while the process ends.
QvvrCache& qvvr_cache();
