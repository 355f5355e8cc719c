/*
 * Runs the delivery of event reports: a writer thread that journals the cache's pending changes in
 * batches, poster threads that take jobs from the shared cache and post them, and the same steps
 * on the caller's thread when no worker runs. All shared state is in QvvrCache (qvvr_cache()).
 * This code asks it for work (take_write_work, next_job, claim), does the file or network I/O
 * outside it, and reports back (write_work_done, written, post_done, end_job). The writer first
 * loads what earlier runs left, from files of one report each and from journal files, and only
 * then enters its loop. Starts and stops are serialised by g_start_mu, and a stop waits for the
 * workers up to a bound.
 */
#include "events/event_report_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/file_ops.h"
#include "core/worker_run.h"
#include "events/event_cache_files.h"
#include "events/event_journal.h"
#include "ledger/web_client.h"
#include "log/log.h"
#include "log/terminal_lines.h"

namespace {

// Upper clamp for EVENT_POST_WORKERS; one writer thread is started on top of the posters.
constexpr int kMostPosters = 64;

// One post: its answer, judged.
struct QvvrAttempt {
  long status = 0;
  std::string reply;
  QvvrAnswer answer = QvvrAnswer::NoAnswer;
};

// The lines before a post (the report, or "send jsonContent: " for a
// report tried before).
void say_qvvr_post(const QvvrPostJob& job, const std::string& text);
// The post itself; nothing else.
QvvrAttempt send_qvvr_report(const QvvrPostJob& job, const std::string& text);
// The outcome into the cache (files of a delivered report removed) and
// the lines that tell it. `poster_runs`: a pause says when the next try is.
void finish_qvvr_post(const QvvrPostJob& job, const QvvrAttempt& attempt, bool poster_runs);
// A write the disk keeps refusing is said at most this often.
constexpr std::uint64_t kWriteFailureLineMs = 10000;

Mutex g_start_mu;  // one start or stop at a time

struct Worker {
  std::shared_ptr<WorkerRun> run;
  std::thread thread;
};

// The running workers; never destroyed (a worker left behind may outlive
// the process's statics).
std::vector<Worker>& workers() REQUIRES(g_start_mu) {
  static auto* list = new std::vector<Worker>;
  return *list;
}

// The journal's open end. Used only by whoever holds the cache's writer
// turn (take_write_work .. write_work_done), which orders its uses.
QvvrJournalWriter& journal_writer() {
  static auto* writer = new QvvrJournalWriter;
  return *writer;
}

// When the writer turn's holder last said a refused write, and how many
// batches were refused since.
std::uint64_t g_write_failure_said_ms = 0;
// A said time of 0 means nothing has been said yet, which is why a stored time is kept at 1 or
// more.
std::uint64_t g_write_failures_unsaid = 0;

// Points the cache at the cache directory, the bad directory and the owner before any load or run.
void bind_cache() { qvvr_cache().bind(qvvr_cache_dir(), qvvr_bad_dir(), qvvr_cache_owner()); }

// Each line goes both to the console's error stream and to the process log, as an error here and
// as a warning in say_warn.
void say_error(const std::string& line) {
  console_error(line);
  log_error("process", line.c_str());
}

void say_warn(const std::string& line) {
  console_error(line);
  log_warn("process", line.c_str());
}

// What an earlier run left: the files of one report each (this owner's,
// and those from before owners, taken over) and the journal files.
void load_cache() {
  QvvrCache& cache = qvvr_cache();
  std::string dir;
  std::string bad_dir;
  std::string owner;
  // When begin_load refuses, nothing is read and the cache is left as it is.
  if (!cache.begin_load(dir, bad_dir, owner)) return;
  QvvrLoaded loaded;
  std::vector<std::string> problems;
  QvvrCacheScan scan = scan_qvvr_cache_dir(dir, owner);
  std::size_t from_files = 0;
  for (const QvvrCachedFile& f : scan.own) {
    auto r = std::make_shared<QvvrReport>();
    // A file that does not read as a report is skipped; read_qvvr_cache_file is handed bad_dir for
    // such files.
    if (read_qvvr_cache_file(dir, f.file, bad_dir, r->text) != QvvrCachedRead::Read) continue;
    r->event = f.name.event;
    loaded.reports.push_back(QvvrLoaded::Report{std::move(r), f.name.seq, f.file, 0});
    ++from_files;
  }
  // The journal: per event, the newest report no "gone" record cancels;
  // of two copies of one report (one written again), the later.
  std::vector<QvvrJournalFile> journals = read_qvvr_journals(dir, owner, problems);
  std::map<std::string, std::uint64_t> gone;
  // Keyed by (event, seq); since journals come oldest first and each assignment overwrites, a
  // report written into two journals keeps the entry of the later file. The record pointers point
  // into `journals`, which lives to the end of this function.
  std::map<std::pair<std::string, std::uint64_t>, std::pair<std::uint64_t, const QvvrJournalRecord*>> puts;
  for (const QvvrJournalFile& j : journals) {
    // Every journal found is handed to the cache with its number, its size and whether it had
    // damage, damaged or not.
    loaded.journals.push_back(QvvrLoaded::Journal{j.number, j.bytes, j.content.damaged != 0});
    if (j.content.damaged != 0) {
      problems.push_back("【ERROR】event-report journal " + dir + j.file + ": " + std::to_string(j.content.damaged) +
                         " damaged stretch(es) of " + std::to_string(j.content.damaged_bytes) +
                         " byte(s) skipped; the reports in it that check out are written again and the file is "
                         "moved to " + bad_dir);
    }
    for (const QvvrJournalRecord& r : j.content.records) {
      if (r.kind == QvvrJournalRecord::Gone) {
        std::uint64_t& g = gone[r.event];
        // Only the highest gone seq of an event is kept, since a gone cancels that seq and every
        // older one.
        g = std::max(g, r.seq);
      } else {
        puts[{r.event, r.seq}] = {j.number, &r};
      }
    }
  }
  std::size_t from_journal = 0;
  for (const auto& [key, at] : puts) {
    auto g = gone.find(key.first);
    // Example: puts of event E at seq 3 and 5 with a gone at 4 load only seq 5; the map is walked
    // in event, then seq, order.
    if (g != gone.end() && key.second <= g->second) continue;
    const QvvrJournalRecord& rec = *at.second;
    auto r = std::make_shared<QvvrReport>();
    r->text = rec.text;
    r->event = rec.event;
    r->terminal_id = rec.terminal;
    // An empty file name plus the journal number mark a report that lives only in the journal.
    loaded.reports.push_back(QvvrLoaded::Report{std::move(r), rec.seq, std::string(), at.first});
    ++from_journal;
  }
  cache.end_load(std::move(loaded));
  // Problems are said after end_load has handed the loaded reports over.
  for (const std::string& p : scan.problems) say_error(p);
  for (const std::string& p : problems) say_error(p);
  // The summary is said only when something was read or other processes' files were seen.
  if (from_files != 0 || from_journal != 0 || scan.others != 0) {
    console_line("[qvvr] " + std::to_string(from_files + from_journal) + " cached event report(s) of " + owner +
                 " read from " + dir + " (" + std::to_string(from_journal) + " from the journal, " +
                 std::to_string(from_files) + " from files of their own, " + std::to_string(scan.taken_over) +
                 " taken over from an earlier front; " + std::to_string(scan.others) +
                 " of other processes left to them)");
  }
}

// The I/O of one writer turn; lines to say go to `lines`.
QvvrWriteResult do_write(const QvvrWriteWork& work, std::vector<std::string>& lines) {
  // Turns the work into one batch of records, puts first and gones after, and appends it with a
  // single append and fsync. Then it does the unlinks, the journal drops and the set-asides,
  // whatever the append's outcome. `appended` is the batch size only when the append succeeded.
  QvvrWriteResult result;
  result.ok = true;
  std::string bytes;
  for (const QvvrPut& p : work.puts) {
    QvvrJournalRecord r;
    r.kind = QvvrJournalRecord::Put;
    r.seq = p.seq;
    r.event = p.report->event;
    r.terminal = p.report->terminal_id;
    r.text = p.report->text;
    append_qvvr_journal_record(bytes, r);
  }
  for (const auto& [event, seq] : work.gones) {
    QvvrJournalRecord r;
    r.kind = QvvrJournalRecord::Gone;
    r.seq = seq;
    r.event = event;
    append_qvvr_journal_record(bytes, r);
  }
  FileOps& ops = process_file_ops();
  if (!bytes.empty()) {
    std::string error;
    result.ok = journal_writer().append(work.dir, work.owner, work.journal, bytes, error);
    result.appended = result.ok ? static_cast<std::int64_t>(bytes.size()) : 0;
    const std::uint64_t now = process_clock().monotonic_ms();
    if (!result.ok) {
      ++g_write_failures_unsaid;
      result.error = error;
      // Failures are throttled: the first is said at once, then at most one line per
      // kWriteFailureLineMs, with the count since the last line. Example: failures at 0 s, 3 s and
      // 11 s give lines at 0 s (1 batch) and 11 s (2 batches).
      if (g_write_failure_said_ms == 0 || now >= g_write_failure_said_ms + kWriteFailureLineMs) {
        lines.push_back("【ERROR】event reports not written to the offline cache (" + error + "): " +
                        std::to_string(g_write_failures_unsaid) + " batch(es) refused since the last line; " +
                        "the reports stay in memory and are written as soon as the disk takes them");
        g_write_failures_unsaid = 0;
        g_write_failure_said_ms = std::max<std::uint64_t>(now, 1);
      }
    } else if (!error.empty()) {
      lines.push_back("【WARN】event-report journal in place, durability unknown (" + error +
                      "): counted as written");
    }
  }
  // File names in the work are relative to work.dir.
  for (const std::string& f : work.unlinks) ops.unlink((work.dir + f).c_str());
  for (std::uint64_t n : work.drop_journals) ops.unlink((work.dir + qvvr_journal_file_name(work.owner, n)).c_str());
  for (std::uint64_t n : work.set_aside) {
    const std::string name = qvvr_journal_file_name(work.owner, n);
    ::mkdir(work.bad_dir.c_str(), 0755);
    // mkdir's result is not checked; the rename's result alone decides which line is said.
    if (ops.rename((work.dir + name).c_str(), (work.bad_dir + name).c_str()) == 0) {
      lines.push_back("【WARN】damaged event-report journal moved aside: " + work.dir + name + " -> " + work.bad_dir + name);
    } else {
      lines.push_back("【ERROR】damaged event-report journal " + work.dir + name + " cannot be moved aside to " +
                      work.bad_dir + "; left where it is");
    }
  }
  return result;
}

// One writer turn on the caller's thread, when it is free.
void write_turn_here() {
  QvvrCache& cache = qvvr_cache();
  QvvrWriteWork work;
  std::vector<std::string> lines;
  if (cache.take_write_work(work, false)) {
    QvvrWriteResult result;
    try {
      result = do_write(work, lines);
    } catch (const std::exception& e) {
      result.ok = false;
      lines.push_back(std::string("【ERROR】event-report write: ") + e.what());
    }
    // write_work_done runs even when do_write threw a std::exception, with ok false, so the
    // reports stay in memory and the turn is handed back.
    cache.write_work_done(work, result);
  }
  for (const std::string& l : lines) say_error(l);
  for (const std::string& l : cache.take_drop_lines(false)) say_warn(l);
}

// What escapes one turn of a worker is told, and the worker goes on: a
// report is never worth the worker.
void say_caught(const char* worker, const char* what) {
  say_error(std::string("[") + worker + "] " + what + ": caught, the worker goes on");
}

void writer_main(std::shared_ptr<WorkerRun> run) {
  QvvrCache& cache = qvvr_cache();
  try {
    // A failed load is said and the writer still runs its loop.
    load_cache();
  } catch (const std::exception& e) {
    say_caught("qvvr writer", e.what());
  }
  for (;;) {
    QvvrWriteWork work;
    std::vector<std::string> lines;
    // A false answer ends the loop and the thread.
    if (!cache.take_write_work(work, true)) break;
    QvvrWriteResult result;
    try {
      result = do_write(work, lines);
    } catch (const std::exception& e) {
      // Counted as refused: the reports stay in memory and are tried again.
      result.ok = false;
      lines.push_back(std::string("[qvvr writer] ") + e.what() + ": caught, the worker goes on");
    }
    cache.write_work_done(work, result);
    // Drop lines are taken before the shared section is entered.
    std::vector<std::string> drops = cache.take_drop_lines(false);
    SharedSection shared(run.get());
    // When the shared section is refused, the thread ends without saying this turn's lines.
    if (!shared) break;
    for (const std::string& l : lines) say_error(l);
    for (const std::string& l : drops) say_warn(l);
  }
  // Each exit from the loop ends here, so the run is always marked ended.
  mark_worker_ended(*run);
}

void poster_main(std::shared_ptr<WorkerRun> run) {
  QvvrCache& cache = qvvr_cache();
  for (;;) {
    std::optional<QvvrPostJob> job = cache.next_job(true);
    // An empty job ends the poster.
    if (!job) break;
    {
      SharedSection shared(run.get());
      if (!shared || stop_asked(run.get())) {
        // A job claimed but not yet posted when a stop is seen goes back to the cache unposted.
        cache.unclaim(*job);
        break;
      }
      say_qvvr_post(*job, job->made->text);
    }
    QvvrAttempt attempt;
    std::string caught;
    try {
      // The post runs outside the shared section that guarded the lines before it.
      attempt = send_qvvr_report(*job, job->made->text);
    } catch (const std::exception& e) {
      caught = e.what();
    } catch (...) {
      caught = "unknown exception";
    }
    // Left behind by a stop while it posted: touches nothing more.
    SharedSection shared(run.get());
    if (!shared) break;
    if (!caught.empty()) {
      // The job that failed counts as refused: it stays, and the pause
      // keeps a fault that repeats from spinning.
      say_caught("qvvr poster", caught.c_str());
      // post_done with false counts the job as not delivered, and end_job closes it as
      // finish_qvvr_post would have.
      cache.post_done(*job, false);
      cache.end_job();
      continue;
    }
    try {
      // An exception from the post's outcome handling is said, and the poster takes its next job.
      finish_qvvr_post(*job, attempt, true);
    } catch (const std::exception& e) {
      say_caught("qvvr poster", e.what());
    }
  }
  mark_worker_ended(*run);
}

// Writes the report to a file of its own on the maker's thread and tells the cache the outcome.
// in_place means the file exists but its directory was not synced; it is counted as written.
void write_here(const std::shared_ptr<const QvvrReport>& report, const QvvrAdded& added) {
  QvvrCache& cache = qvvr_cache();
  const AtomicWriteResult w = write_qvvr_cache_file(cache.dir(), added.file, report->text);
  cache.written(report->event, added.seq, w.ok, w.in_place, w.error);
  if (w.in_place) {
    say_warn("【WARN】event report " + added.file + " in place but its directory not synced (" + w.error +
             "): counted as written");
  } else if (!w.ok) {
    log_error("process", "【ERROR】无法将暂态事件写入本地缓存");
    say_error("【ERROR】event report " + added.file + " not cached (" + w.error +
              "); kept in memory and written as soon as the disk takes it");
  }
}

// For Refused the text lives in `buf`, so the returned pointer stays valid only while buf lives
// unchanged.
const char* refusal_reason(const QvvrAttempt& a, std::string& buf) {
  switch (a.answer) {
    case QvvrAnswer::NoAnswer: return "no answer";
    case QvvrAnswer::Refused:
      buf = "status " + std::to_string(a.status);
      return buf.c_str();
    case QvvrAnswer::Unreadable: return "answer not JSON";
    case QvvrAnswer::NotSuccess: return "answer not success";
    case QvvrAnswer::Delivered: break;
  }
  return "delivered";
}

void remove_files(const std::string& dir, const std::vector<std::string>& files) {
  for (const std::string& f : files) process_file_ops().unlink((dir + f).c_str());
}

// A report the service refused as a request, time after time: kept for the
// operator in the bad directory (one of the journal is written there).
void set_qvvr_report_aside(const QvvrPostJob& job, long status) {
  // A report from the journal has no file, so it is written afresh as "<event>.txt"; one with a
  // file of its own is renamed into bad_dir.
  const std::string name = job.file.empty() ? job.event + ".txt" : job.file;
  bool kept = false;
  ::mkdir(job.bad_dir.c_str(), 0755);
  if (!job.file.empty()) {
    kept = process_file_ops().rename((job.dir + job.file).c_str(), (job.bad_dir + name).c_str()) == 0;
  } else {
    const AtomicWriteResult w = write_file_atomically(job.bad_dir + name, job.made->text);
    // A copy in place but not synced still counts as kept.
    kept = w.ok || w.in_place;
  }
  say_error("【ERROR】event report " + job.event + " refused with status " + std::to_string(status) + " " +
            std::to_string(kQvvrBadRequestsToSetAside) + " times in a row: " +
            (kept ? "moved aside to " + job.bad_dir + name : std::string("dropped")) +
            ", so that the reports after it go out");
}

// Posts on the caller's thread. It loads the cache when no worker runs, adds the report and writes
// it to a file of its own, then claims it and posts it. `kept`, when given, is true once the file
// is on disk, synced or not. The answer is mapped to a result, and Refused counts as a bad answer
// only for reports that say so.
QvvrPostResult post_here(const QvvrReport& report, bool* kept) {
  QvvrCache& cache = qvvr_cache();
  if (!cache.running()) load_qvvr_cache_here();
  auto made = std::make_shared<const QvvrReport>(report);
  const QvvrAdded added = cache.add(made, QvvrAdd::PostHere);
  const AtomicWriteResult w = write_qvvr_cache_file(cache.dir(), added.file, made->text);
  cache.written(made->event, added.seq, w.ok, w.in_place, w.error);
  if (kept != nullptr) *kept = w.ok || w.in_place;
  if (!w.ok) {
    say_error("【ERROR】event report " + added.file + (w.in_place ? " in place but not synced (" : " not cached (") +
              w.error + ")");
  }
  remove_unneeded_qvvr_files_here();
  // Claims the job for exactly this event and seq.
  std::optional<QvvrPostJob> job = cache.claim(made->event, added.seq);
  if (!job) return QvvrPostResult::KeptNoAnswer;  // replaced meanwhile by a newer report of its event
  say_qvvr_post(*job, made->text);
  const QvvrAttempt a = send_qvvr_report(*job, made->text);
  // Read after the post and passed on, so the pause line of finish_qvvr_post is said only while
  // posters run.
  const bool poster_runs = qvvr_report_worker_running();
  finish_qvvr_post(*job, a, poster_runs);
  // Files freed by the post are removed on this thread when no writer runs.
  remove_unneeded_qvvr_files_here();
  switch (a.answer) {
    case QvvrAnswer::Delivered:
      // The service is back: the rest of the cache follows, on this thread
      // when no poster runs.
      if (!poster_runs) resend_qvvr_cache_if_pending();
      return QvvrPostResult::Delivered;
    case QvvrAnswer::NoAnswer:
      return QvvrPostResult::KeptNoAnswer;
    case QvvrAnswer::Refused:
      return report.refusal_is_bad_answer ? QvvrPostResult::KeptBadAnswer : QvvrPostResult::KeptNoAnswer;
    case QvvrAnswer::Unreadable:
    case QvvrAnswer::NotSuccess:
      break;
  }
  // Unreadable and NotSuccess end up here as a bad answer.
  return QvvrPostResult::KeptBadAnswer;
}

// Stops the workers by `until_ms`; true when all ended.
bool end_workers(std::uint64_t until_ms) REQUIRES(g_start_mu) {
  // Every worker is ended even after one fails to end in time: the call comes before && so it is
  // never skipped once `all` is false.
  bool all = true;
  for (Worker& w : workers()) all = end_worker_run(*w.run, w.thread, until_ms) && all;
  // The list is cleared whether or not every worker ended.
  workers().clear();
  return all;
}

void say_qvvr_post(const QvvrPostJob& job, const std::string& text) {
  const std::string& term = job.terminal_id;
  // A first attempt prints the text alone, and a retry prints it after a prefix.
  if (job.first_attempt) {
    say_for_terminal(term, text + "\n");
  } else {
    say_for_terminal(term, "send jsonContent: " + text + "\n");
  }
}

QvvrAttempt send_qvvr_report(const QvvrPostJob& job, const std::string& text) {
  QvvrAttempt a;
  // SendJsonAPI_web fills the reply and returns the status, and both go into the judgement.
  a.status = SendJsonAPI_web(WEB_EVENT, "", text, a.reply, job.terminal_id);
  a.answer = judge_qvvr_answer(a.status, a.reply);
  return a;
}

void finish_qvvr_post(const QvvrPostJob& job, const QvvrAttempt& a, bool poster_runs) {
  const bool delivered = a.answer == QvvrAnswer::Delivered;
  // The service refuses the request itself, not its own state.
  const bool bad_request = a.answer == QvvrAnswer::Refused && (a.status == 400 || a.status == 413 || a.status == 422);
  std::uint64_t retry_ms = 0;
  bool set_aside = false;
  // post_done returns the files to remove and sets retry_ms and set_aside; the files are removed
  // here, outside the cache.
  remove_files(job.dir, qvvr_cache().post_done(job, delivered, &retry_ms, bad_request, &set_aside));
  if (set_aside) set_qvvr_report_aside(job, a.status);

  const QvvrReport* r = job.made.get();
  const std::string& term = job.terminal_id;
  // First attempts of reports with a log key get the full logging; retries, and reports without a
  // log key, get the short resend lines.
  if (job.first_attempt && !r->log_key.empty()) {
    switch (a.answer) {
      case QvvrAnswer::Delivered:
        say_for_terminal(term, "current qvvr handle response\n");
        handleCommentResponse(a.reply, term);
        break;
      case QvvrAnswer::NoAnswer:
        log_error(r->log_key.c_str(), r->no_answer_log.c_str());
        say_for_terminal(term, "qvvr send fail ,store in local\n");
        break;
      case QvvrAnswer::Refused: {
        // refusal_is_bad_answer picks both the log line and whether the reply is shown.
        const bool shown = r->refusal_is_bad_answer;
        log_error(r->log_key.c_str(), (shown ? r->bad_answer_log : r->no_answer_log).c_str());
        say_for_terminal(term, "qvvr send fail ,store in local\n");
        if (shown) {
          say_for_terminal(term, "current qvvr handle response, status " + std::to_string(a.status) + ": " +
                                     reply_for_console(a.reply) + "\n");
          handleCommentResponse(a.reply, term);
        }
        break;
      }
      case QvvrAnswer::Unreadable:
      case QvvrAnswer::NotSuccess:
        log_error(r->log_key.c_str(), r->bad_answer_log.c_str());
        say_for_terminal(term, "qvvr send fail ,store in local\n");
        say_for_terminal(term, "current qvvr handle response\n");
        handleCommentResponse(a.reply, term);
        break;
    }
  } else {
    switch (a.answer) {
      case QvvrAnswer::Delivered:
        log_warn("process", "【WARN】前置重发暂态事件成功");
        say_for_terminal(term, "old file send success, remove it\n");
        break;
      case QvvrAnswer::NoAnswer:
        say_for_terminal(term, "old file send fail (no response)\n");
        break;
      case QvvrAnswer::Refused:
        say_for_terminal(term, "old file send fail (status " + std::to_string(a.status) + ")\n");
        log_warn("process", "【WARN】前置重发暂态事件失败");
        handleCommentResponse(a.reply, term);
        break;
      case QvvrAnswer::Unreadable:
      case QvvrAnswer::NotSuccess:
        say_for_terminal(term, a.answer == QvvrAnswer::Unreadable ? "old file send fail (response parse failed)\n"
                                                                  : "old file send fail (answer not success)\n");
        log_warn("process", "【WARN】前置重发暂态事件失败");
        handleCommentResponse(a.reply, term);
        break;
    }
  }
  // Said when the posters pause (a refusal between successes is not).
  if (!delivered && poster_runs && !set_aside && retry_ms != 0) {
    std::string buf;
    warn_for_terminal(term, "[qvvr] event report " + job.event + " not taken (" + refusal_reason(a, buf) + "); " +
                                std::to_string(qvvr_cache().size()) + " report(s) wait in the offline cache, next try in " +
                                std::to_string(retry_ms / 1000) + " s\n");
  }
  // Every path through this function ends the job here.
  qvvr_cache().end_job();
}

}  // namespace

// An empty device id is said and nothing is made. Otherwise the report is made and either posted
// here, when the cache is direct, or added for the workers, in which case the add may hand the
// write back to the maker.
void queue_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                       int dis_kind, int phase, const std::string& wavepath) {
  if (dev_id.empty()) {
    console_line("dev_id is null");
    return;
  }
  auto report =
      std::make_shared<const QvvrReport>(make_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath));
  QvvrCache& cache = qvvr_cache();
  // A direct cache posts on the caller's thread and drops the outcome.
  if (cache.direct()) {
    post_here(*report, nullptr);
    return;
  }
  const QvvrAdded added = cache.add(report, QvvrAdd::Queue);
  if (!added.write_here) return;
  // A stop has begun: the writer may be gone, so the maker writes it.
  write_here(report, added);
  remove_unneeded_qvvr_files_here();
}

bool queue_qvvr_report_kept(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                            int dis_kind, int phase, const std::string& wavepath, std::chrono::milliseconds bound) {
  if (dev_id.empty()) {
    console_line("dev_id is null");
    return false;
  }
  auto report =
      std::make_shared<const QvvrReport>(make_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath));
  QvvrCache& cache = qvvr_cache();
  if (cache.direct()) {
    bool kept = false;
    post_here(*report, &kept);
    return kept;
  }
  // The deadline is taken before the add, so the bound also covers the add and any write done
  // here.
  const std::uint64_t until = process_clock().monotonic_ms() + static_cast<std::uint64_t>(bound.count());
  const QvvrAdded added = cache.add(report, QvvrAdd::Queue, /*watch=*/true);
  if (added.write_here) {
    write_here(report, added);
    remove_unneeded_qvvr_files_here();
  }
  // Returns whether the cache marks this event and seq as kept before `until`.
  return cache.wait_kept(report->event, added.seq, until);
}

std::vector<std::shared_ptr<const QvvrReport>> cached_qvvr_reports_snapshot() {
  load_qvvr_cache_here();  // before the workers start: what the disk holds
  return qvvr_cache().snapshot();
}

void start_qvvr_report_worker() {
  MutexLock lock(g_start_mu);
  QvvrCache& cache = qvvr_cache();
  // A second start while running does nothing.
  if (cache.running()) return;
  bind_cache();
  cache.begin_run();
  // Example: 0 gives 1 poster and 100 gives 64.
  const int posters = std::clamp(EVENT_POST_WORKERS, 1, kMostPosters);
  // A thread the system refuses ends the start-up with a line naming it;
  // those started are stopped first.
  try {
    // i == 0 is the writer and i from 1 to posters are posters, so posters + 1 threads in all.
    for (int i = 0; i <= posters; ++i) {
      Worker w;
      w.run = std::make_shared<WorkerRun>();
      w.thread = i == 0 ? std::thread(writer_main, w.run) : std::thread(poster_main, w.run);
      workers().push_back(std::move(w));
    }
  } catch (const std::system_error& e) {
    // After a refused thread the cache is asked to stop, the threads already started get two
    // seconds to end, and end_run(true) closes the run before the error is thrown.
    cache.request_stop();
    end_workers(process_clock().monotonic_ms() + 2000);
    cache.end_run(true);
    throw std::runtime_error(std::string("cannot start the event report threads: ") + e.what());
  }
}

void stop_qvvr_report_worker(std::chrono::milliseconds bound) {
  MutexLock lock(g_start_mu);
  QvvrCache& cache = qvvr_cache();
  if (!cache.running()) return;
  // The bound is turned into a monotonic deadline shared by all the workers.
  const std::uint64_t until = process_clock().monotonic_ms() + static_cast<std::uint64_t>(bound.count());
  cache.request_stop();
  if (!end_workers(until)) {
    console_error("[qvvr] event-report workers not ended within " + std::to_string(bound.count()) +
                  " ms; a post under way was given up, its report stays cached");
  }
  // Drop lines pending at the stop are said here, with true passed to take_drop_lines.
  for (const std::string& l : cache.take_drop_lines(true)) say_warn(l);
}

void post_queued_qvvr_reports_on_caller_for_test() {
  MutexLock lock(g_start_mu);
  QvvrCache& cache = qvvr_cache();
  // Acts only when no worker runs.
  if (!cache.running()) cache.end_run(true);
}

void forget_cached_qvvr_reports_for_test() {
  MutexLock lock(g_start_mu);
  if (!qvvr_cache().running()) qvvr_cache().clear();
}

bool qvvr_report_worker_running() { return qvvr_cache().running(); }

std::size_t qvvr_reports_cached() { return qvvr_cache().size(); }

QvvrCount qvvr_reports_kept() { return qvvr_cache().count(); }

bool wait_qvvr_reports_posted(std::chrono::milliseconds limit) { return qvvr_cache().wait_settled(limit); }

void load_qvvr_cache_here() {
  // Nothing happens while workers run, since the writer loads at its own start.
  if (qvvr_cache().running()) return;
  bind_cache();
  load_cache();
}

void remove_unneeded_qvvr_files_here() {
  // While workers run, the writer thread takes the write turns, so nothing is done here.
  if (qvvr_cache().running()) return;
  write_turn_here();
}

void resend_qvvr_cache_if_pending() {
  load_qvvr_cache_here();
  QvvrCache& cache = qvvr_cache();
  const bool poster_runs = qvvr_report_worker_running();
  // Posts cached reports one at a time and stops at the first one not delivered, leaving the rest
  // cached.
  while (std::optional<QvvrPostJob> job = cache.next_job(false)) {
    say_qvvr_post(*job, job->made->text);
    const QvvrAttempt attempt = send_qvvr_report(*job, job->made->text);
    finish_qvvr_post(*job, attempt, poster_runs);
    if (attempt.answer != QvvrAnswer::Delivered) break;
  }
  // Files freed by the deliveries are then removed on this thread when no writer runs.
  remove_unneeded_qvvr_files_here();
}

QvvrPostResult post_qvvr_report(const QvvrReport& report) { return post_here(report, nullptr); }

void transfer_json_qvvr_data(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                             int64_t start_tm, int dis_kind, int phase, const std::string& wavepath) {
  if (dev_id.empty()) {
    console_line("dev_id is null");
    return;
  }
  // Unlike queue_qvvr_report, this always posts on the caller's thread through post_here and drops
  // the result.
  post_qvvr_report(make_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath));
}

void qvvr_test() {
  // Sends a report with fixed values through the same path as a real one.
  transfer_json_qvvr_data("qvvrtest123", 6, 10.98, 1234.0, 1754566628692LL, 1, 1, "testwavepath");
}
