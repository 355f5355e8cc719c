// The event reports of the device links and of finished waveform uploads,
// written ahead to the offline cache and posted by workers of their own, so
// that neither a slow web service nor a slow disk holds up the thread that
// decodes the terminals' frames.
//
// queue_qvvr_report builds the report and puts it in the cache's index
// (event_cache.h): no I/O, no wait beyond a short lock. Two workers do the
// rest:
// - the writer writes each report's file (dat/qvvr, atomic and fsync'ed)
//   and removes the files the cache no longer needs; a report reaches the
//   poster only once its file is on disk, so a kill -9, a crash or a power
//   loss after that loses nothing;
// - the poster posts the reports oldest first, one after the other while
//   the service takes them, and removes each once taken. A refusal ends the
//   run; the next one waits 30 s, doubling to 10 min, and starts at once
//   when any post is delivered. New reports wait behind the older ones.
// At start the writer reads the files an earlier run left (this process's
// own, and those from before owners; event_cache_files.h) into the index
// before the poster begins.
//
// Until the workers are started (unit tests, tools) a queued report is
// posted on the caller's thread (post_qvvr_report); once they are stopped,
// a queued report is written to the cache on the caller's thread and left
// for the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/event_report.h"

// The report of one event, to be written and posted by the workers. Any
// thread; never blocks on the network or the disk.
void queue_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                       int dis_kind, int phase, const std::string& wavepath);

// Starts the writer and the poster (once; later calls do nothing).
void start_qvvr_report_worker();

// Stops both and returns within `bound`, whatever the web service does:
// the writer first writes what is queued (every report is then on disk),
// the poster ends after its post; a post still under way at the bound is
// given up (its report stays cached and goes out after the next start),
// and its thread touches nothing once it returns.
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

// The reports in the offline cache now, as they would be posted (text and
// event); a cached file that cannot be read is left out. Before the workers
// start, the cache is read from the disk first (load_qvvr_cache_here), so a
// caller at start sees what an earlier run left before any of it is posted.
// Reads files: call it holding no lock.
std::vector<std::shared_ptr<const QvvrReport>> cached_qvvr_reports_snapshot();

// Waits until nothing is left to write or to post now (reports waiting for
// the back-off's end count as done), at most `limit`; false when the limit
// passed (tests).
bool wait_qvvr_reports_posted(std::chrono::milliseconds limit = std::chrono::seconds(60));

// Without workers: points the cache at FRONT_PATH/dat/qvvr and reads the
// files there, on this thread, unless that was done.
void load_qvvr_cache_here();

// Without workers: removes the files the cache no longer needs, on this
// thread.
void remove_unneeded_qvvr_files_here();

// One run of the cache on the caller's thread: posts the cached reports
// oldest first until one is refused or none is left, ignoring the back-off.
void resend_qvvr_cache_if_pending();
