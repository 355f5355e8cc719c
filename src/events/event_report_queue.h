// The delivery of event reports: the reports of the device links and of
// finished waveform uploads, written ahead to the offline cache and posted
// by workers of their own, so that neither a slow web service nor a slow
// disk holds up the thread that decodes the terminals' frames; and the
// direct post of the test shell and quarrin.
//
// queue_qvvr_report builds the report and puts it in the cache's index
// (event_cache.h): no I/O, no wait beyond a short lock. Workers do the rest:
// - the writer appends the reports made since its last turn to the journal
//   (event_journal.h) with one fsync for the whole batch; a report reaches
//   the posters only once it is on disk, so a kill -9, a crash or a power
//   loss after that loses nothing. A batch the disk refuses is tried again
//   every second. It also removes what the cache no longer needs;
// - EventPostWorkers posters (front.cfg [Http], default 4) post the
//   reports oldest first, one terminal's one at a time and in the order
//   they were made, and remove each once taken. Three refusals in a row
//   pause them 30 s, doubling to 10 min; a delivered post ends the pause.
// At start the writer reads what an earlier run left (the journal, and the
// files of one report each of this and the earlier releases) into the index
// before the posters begin.
//
// Until the workers are started (unit tests, tools) a queued report is
// posted on the caller's thread (post_qvvr_report); once a stop began, a
// queued report is written to a file of its own on the caller's thread and
// left for the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/event_cache.h"
#include "events/event_report.h"

// The report of one event, to be written and posted by the workers. Any
// thread; never blocks on the network or the disk.
void queue_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                       int dis_kind, int phase, const std::string& wavepath);

// As queue_qvvr_report, then waits until the report is durable on disk:
// true once it is, false when `bound` passed or the disk refused it (it then
// stays queued for a later write). Never on the decoder's thread.
bool queue_qvvr_report_kept(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                            int dis_kind, int phase, const std::string& wavepath, std::chrono::milliseconds bound);

// The reports in the cache now (any thread; the lock held briefly). Before
// the workers start, the cache is read from the disk first, so a caller at
// start sees what an earlier run left before any of it is posted.
std::vector<std::shared_ptr<const QvvrReport>> cached_qvvr_reports_snapshot();

// Starts the writer and the posters (once; later calls do nothing).
void start_qvvr_report_worker();

// Stops them and returns within `bound`, whatever the web service does: the
// writer first writes what is queued (a report the disk refused gets one
// more try), the posters end after their post; a post still under way at
// the bound is given up (its report stays cached and goes out after the
// next start), and its thread touches nothing once it returns. From the
// moment the stop begins, a report made is written by its maker.
void stop_qvvr_report_worker(std::chrono::milliseconds bound = std::chrono::seconds(5));

// Test seam: once stopped, queued reports are posted on the caller's
// thread again, as before the first start.
void post_queued_qvvr_reports_on_caller_for_test();

// Test seam: forgets every cached report (not their files) while no worker
// runs, for a harness that removes the directory between its inputs.
void forget_cached_qvvr_reports_for_test();

// Whether the workers run.
bool qvvr_report_worker_running();

// Reports in the offline cache now (written or about to be), not yet taken.
std::size_t qvvr_reports_cached();

// Reports in the cache now that are on disk, and those only in memory (what
// a stop that ends now loses).
QvvrCount qvvr_reports_kept();

// Waits until nothing is left to write or to post now (reports waiting for
// the pause's end count as done), at most `limit`; false when the limit
// passed (tests).
bool wait_qvvr_reports_posted(std::chrono::milliseconds limit = std::chrono::seconds(60));

// Without workers: points the cache at FRONT_PATH/dat/qvvr and reads what
// is there, on this thread, unless that was done.
void load_qvvr_cache_here();

// Without workers: writes held reports and removes what the cache no longer
// needs, on this thread.
void remove_unneeded_qvvr_files_here();

// One run of the cache on the caller's thread: posts the cached reports
// oldest first until one is refused or none is left, ignoring the pause.
void resend_qvvr_cache_if_pending();

enum class QvvrPostResult {
  Delivered,      // taken: it left the cache
  KeptNoAnswer,   // no answer (or, for quarrin, a refusal): it waits in the cache
  KeptBadAnswer,  // an answer that was not taken: it waits in the cache
};

// Writes the report to a file of its own in the cache and posts it at once
// on the caller's thread; when the service does not take it, the posters
// try again later (without posters, the caller's next delivered post does,
// and posts the rest of the cache with it). Blocks for the post.
QvvrPostResult post_qvvr_report(const QvvrReport& report);

// Builds, prints and posts one report directly (post_qvvr_report).
void transfer_json_qvvr_data(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                             int64_t start_tm, int dis_kind, int phase, const std::string& wavepath);

// Posts the fixed test report.
void qvvr_test();
