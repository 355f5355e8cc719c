// The event-report cache: the reports the device links make, from the
// moment they are made until a poster delivered them. It composes the index
// of the reports (event_cache_index.h: newest per event, each terminal's in
// order, the bound), the posters' claims (event_cache_claims.h: one post per
// terminal at a time, the pause after refusals) and the bookkeeping of where
// each report is kept on disk (a journal file, event_journal.h, or a file of
// its own, event_cache_files.h).
//
// Nothing here does I/O or waits on a disk or a network: the writer thread
// takes batches of work (take_write_work) and hands back what became durable
// (write_work_done); the posters take jobs (next_job) and hand back the
// outcome (post_done). The decoder only adds, under a short lock.
//
// Rules the cache keeps, besides those of the index and the claims:
// - Kept means durable: a report counts as on disk once the batch holding
//   it was fsync'ed (or its own file written; a failed directory fsync
//   after the rename counts as in place). A write the disk refuses leaves
//   the report in memory, tried again every kQvvrRewriteMs.
// - The older copy on disk of a replaced report goes once the newer is kept.
// - A report goes to the posters once it is kept (or held in memory after a
//   refused write), its terminal's newer ones waiting behind it; up to the
//   number of posters of different terminals at once.
// - Disk: a journal file leaves once none of its reports is live and every
//   older one has left (a "gone" record in a later file must never outlive
//   the report it cancels); when the journal holds more than twice its live
//   bytes, the live reports of the oldest file are written again in the
//   current one so that file can go.
//
// Thread-safe; one mutex over the index, the claims and the rest, never held
// over I/O or a call out of the cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "events/event_cache_claims.h"
#include "events/event_cache_index.h"
#include "events/event_report.h"

// Answers that refuse the request itself (400, 413, 422) this many times in
// a row set a report aside: in the order a terminal's reports go out, one
// the service never takes would hold up every later one.
inline constexpr int kQvvrBadRequestsToSetAside = 3;
// A journal file is closed past this size and a new one begun.
inline constexpr std::int64_t kQvvrJournalFileBytes = std::int64_t{1} << 20;
// A write the disk refused is tried again after this pause.
inline constexpr std::uint64_t kQvvrRewriteMs = 1000;

// One report handed to a poster.
struct QvvrPostJob {
  std::string event;
  std::uint64_t seq = 0;
  std::string terminal;  // the order it keeps (from the event)
  std::string dir;       // the cache directory and where refused reports go
  std::string bad_dir;
  std::string file;      // its own file in the cache directory, or empty (journal, memory)
  std::string terminal_id;  // whose console share its lines use (reports made in this run)
  std::shared_ptr<const QvvrReport> made;  // never null
  bool first_attempt = false;
};

// How a report comes into the cache.
enum class QvvrAdd {
  Queue,      // the writer writes it, a poster posts it
  WriteHere,  // the caller writes its own file (written()); a poster posts it
  PostHere,   // the caller writes it and posts it (claim()); the posters leave it alone
};

// What add() decided, under the lock.
struct QvvrAdded {
  std::uint64_t seq = 0;
  std::string file;        // its file name, for WriteHere and PostHere
  bool write_here = false; // Queue asked, but the workers are stopping: the caller writes its file
};

// One report for the writer to append.
struct QvvrPut {
  std::shared_ptr<const QvvrReport> report;
  std::uint64_t seq = 0;
  std::uint64_t from = 0;  // the journal file it moves out of, 0 for a new one
};

struct QvvrWriteWork {
  std::string dir;
  std::string bad_dir;
  std::string owner;
  std::uint64_t journal = 0;   // the journal file to append to
  std::vector<QvvrPut> puts;
  std::vector<std::pair<std::string, std::uint64_t>> gones;
  std::vector<std::string> unlinks;          // own files no longer needed
  std::vector<std::uint64_t> drop_journals;  // journal files no longer needed
  std::vector<std::uint64_t> set_aside;      // damaged journal files, all their reports written again
};

struct QvvrWriteResult {
  bool ok = false;
  std::string error;
  std::int64_t appended = 0;  // bytes that reached the journal file (all of them when ok)
};

// The files of an earlier run, read by the loader without the lock.
struct QvvrLoaded {
  struct Report {
    std::shared_ptr<const QvvrReport> report;
    std::uint64_t seq = 0;
    std::string file;          // its own file, or empty
    std::uint64_t journal = 0; // or the journal file holding it
  };
  std::vector<Report> reports;
  struct Journal {
    std::uint64_t number = 0;
    std::int64_t bytes = 0;
    bool damaged = false;
  };
  std::vector<Journal> journals;
};

// How many reports are kept, and how many only in memory.
struct QvvrCount {
  std::size_t on_disk = 0;
  std::size_t in_memory = 0;
};

class QvvrCache {
 public:
  QvvrCache() = default;
  QvvrCache(const QvvrCache&) = delete;
  QvvrCache& operator=(const QvvrCache&) = delete;

  // Points the cache at `dir` (and `bad_dir`) under `owner`'s file names;
  // when that is not where it points already, everything it held is
  // forgotten and it counts as not loaded. Only while no thread works on
  // the cache (start-up, tests).
  void bind(const std::string& dir, const std::string& bad_dir, const std::string& owner) EXCLUDES(mu_);
  // Forgets every report it holds (their files stay), as if freshly loaded
  // from an empty directory. Only while no thread works on the cache.
  void clear() EXCLUDES(mu_);

  // --- making reports (any thread; no I/O, the lock held briefly) ---
  // A report made now, in the way `how` says. With `watch`, kept_outcome()
  // tells when it is kept.
  QvvrAdded add(std::shared_ptr<const QvvrReport> report, QvvrAdd how = QvvrAdd::Queue, bool watch = false)
      EXCLUDES(mu_);
  // The caller's own write of a report added with WriteHere or PostHere (or
  // that add() said to write here). `in_place`: the file is there although
  // the write reported a failure (its directory's fsync).
  void written(const std::string& event, std::uint64_t seq, bool ok, bool in_place, const std::string& error)
      EXCLUDES(mu_);
  // Waits until the watched report `seq` of `event` is kept (true), its
  // write failed or it left unkept (false), or `until_ms` of the process
  // clock; the watch ends either way.
  bool wait_kept(const std::string& event, std::uint64_t seq, std::uint64_t until_ms) EXCLUDES(mu_);
  std::string dir() EXCLUDES(mu_);

  // --- loading (the files of an earlier run) ---
  bool loaded() EXCLUDES(mu_);
  // Marks the load begun; false when it has begun already. Until it ends
  // the posters wait, so reports go out in order from the first.
  bool begin_load(std::string& dir, std::string& bad_dir, std::string& owner) EXCLUDES(mu_);
  void end_load(QvvrLoaded loaded) EXCLUDES(mu_);

  // --- the writer (one at a time: the writer thread, or a caller when none runs) ---
  // Work to do now. With `wait`, waits for some, or until a stop is asked
  // and nothing is left (false). Without, false when there is none or
  // another writer is busy.
  bool take_write_work(QvvrWriteWork& work, bool wait) EXCLUDES(mu_);
  void write_work_done(const QvvrWriteWork& work, const QvvrWriteResult& result) EXCLUDES(mu_);
  // The drops not yet said, when it is time (or `now`).
  std::vector<std::string> take_drop_lines(bool now) EXCLUDES(mu_);

  // --- the posters ---
  // The oldest report due now of a terminal none posts; with `wait`, waits
  // for one (or the pause's end), nullopt once a stop is asked. Without
  // `wait` (a run on the caller's thread) the pause is ignored.
  std::optional<QvvrPostJob> next_job(bool wait) EXCLUDES(mu_);
  // The job of a report added with PostHere, once written(); nullopt when
  // a newer report of its event replaced it meanwhile.
  std::optional<QvvrPostJob> claim(const std::string& event, std::uint64_t seq) EXCLUDES(mu_);
  // The outcome of a job's post. Delivered: the report leaves the cache and
  // its own files to remove are returned. Otherwise it stays; `retry_ms`
  // says how long the pause is (0: none). A refusal of the request itself
  // (`bad_request`) that is the report's kQvvrBadRequestsToSetAside-th in a
  // row takes it out of the cache: `set_aside` is then true and the caller
  // moves it aside.
  std::vector<std::string> post_done(const QvvrPostJob& job, bool delivered, std::uint64_t* retry_ms = nullptr,
                                     bool bad_request = false, bool* set_aside = nullptr) EXCLUDES(mu_);
  // The poster is done with a job after post_done (its lines written).
  void end_job() EXCLUDES(mu_);
  // A job not posted after all (a stop came first): it waits on.
  void unclaim(const QvvrPostJob& job) EXCLUDES(mu_);

  // --- workers' life ---
  // The workers start: clears a stop and every claim of the last ones.
  void begin_run() EXCLUDES(mu_);
  // The stop: from now on a report made is written by its maker; held
  // reports get one more try of the writer, which ends once it is done.
  void request_stop() EXCLUDES(mu_);
  // No workers (before the first start, or a test after a stop).
  void end_run(bool to_direct) EXCLUDES(mu_);
  bool running() EXCLUDES(mu_);
  bool direct() EXCLUDES(mu_);

  // --- looking on ---
  std::size_t size() EXCLUDES(mu_);
  QvvrCount count() EXCLUDES(mu_);
  std::int64_t bytes() EXCLUDES(mu_);
  std::uint64_t dropped() EXCLUDES(mu_);
  std::vector<std::shared_ptr<const QvvrReport>> snapshot() EXCLUDES(mu_);
  // Journal files on disk now and their bytes.
  std::size_t journal_files() EXCLUDES(mu_);
  std::int64_t journal_bytes() EXCLUDES(mu_);
  // True once nothing is left to write, remove or post now (reports that
  // wait for the pause's end count as settled); false after `limit`.
  bool wait_settled(std::chrono::milliseconds limit) EXCLUDES(mu_);
  // Milliseconds until the pause ends, 0 when none is in force.
  std::uint64_t retry_in_ms() EXCLUDES(mu_);
  // Wakes waiting workers (after a test moved the clock).
  void wake() EXCLUDES(mu_);

 private:
  enum class Mode { Direct, Running, Stopping };
  struct Journal {
    std::int64_t bytes = 0;
    std::size_t live = 0;
    std::int64_t live_bytes = 0;
    bool damaged = false;
  };

  std::uint64_t next_seq_locked() REQUIRES(mu_);
  // Puts a new or loaded report in; returns it, or null when a report of
  // its event that is newer stays (the one given is then retired).
  QvvrEntry* place_locked(QvvrEntry e) REQUIRES(mu_);
  // The copy `r` of an event's report is no longer needed.
  void retire_locked(const std::string& event, const QvvrRetired& r) REQUIRES(mu_);
  // The report of `event` leaves the cache: its copies on disk go.
  void remove_locked(const std::string& event) REQUIRES(mu_);
  void kept_locked(QvvrEntry& e) REQUIRES(mu_);
  void enforce_bound_locked() REQUIRES(mu_);
  void outcome_locked(const std::string& event, std::uint64_t seq, int outcome) REQUIRES(mu_);
  QvvrPostJob job_for_locked(QvvrEntry& e, bool claim) REQUIRES(mu_);
  bool writing_due_locked(std::uint64_t now) REQUIRES(mu_);
  bool settled_locked() REQUIRES(mu_);
  void forget_locked() REQUIRES(mu_);
  // Wakes the waiters of `changed_`, and with `jobs` the posters too.
  void changed_locked(bool jobs = true) REQUIRES(mu_);

  Mutex mu_;
  CondVar changed_;
  QvvrIndex index_ GUARDED_BY(mu_);
  QvvrClaims claims_ GUARDED_BY(mu_);
  // The posters wait on this one alone: the decoder adds a report many
  // thousand times a second, and a report just made is no job until it is
  // written, so an add wakes the writer without waking every poster.
  CondVar jobs_;
  std::string dir_ GUARDED_BY(mu_);
  std::string bad_dir_ GUARDED_BY(mu_);
  std::string owner_ GUARDED_BY(mu_);
  bool bound_ GUARDED_BY(mu_) = false;
  bool loaded_ GUARDED_BY(mu_) = false;
  bool loading_ GUARDED_BY(mu_) = false;
  Mode mode_ GUARDED_BY(mu_) = Mode::Direct;
  bool stop_ GUARDED_BY(mu_) = false;
  std::deque<std::pair<std::string, std::uint64_t>> to_write_ GUARDED_BY(mu_);
  std::deque<std::pair<std::string, std::uint64_t>> held_ GUARDED_BY(mu_);
  std::uint64_t rewrite_at_ms_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::string, std::uint64_t>> gones_ GUARDED_BY(mu_);
  std::vector<std::string> to_unlink_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Journal> journals_ GUARDED_BY(mu_);
  std::uint64_t current_journal_ GUARDED_BY(mu_) = 0;
  std::int64_t journal_live_bytes_ GUARDED_BY(mu_) = 0;
  std::int64_t journal_disk_bytes_ GUARDED_BY(mu_) = 0;
  // Watched reports: 0 waiting, 1 kept, -1 not kept.
  std::map<std::pair<std::string, std::uint64_t>, int> watched_ GUARDED_BY(mu_);
  std::uint64_t last_seq_ GUARDED_BY(mu_) = 0;
  bool writer_busy_ GUARDED_BY(mu_) = false;
};

// The process's cache; never destroyed, so a worker a stop left behind may
// still look at it while the process ends.
QvvrCache& qvvr_cache();
