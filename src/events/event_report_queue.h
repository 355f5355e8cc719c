// The event reports of the device links, posted by a worker of their own so
// that a slow or hung web service delays the reports only, never the
// thread that decodes the terminals' frames.
//
// The decoder queues (queue_qvvr_report never blocks on the network); the
// worker posts in arrival order through post_qvvr_report, and every 30 s
// while it has nothing to post it resends the offline cache when that holds
// reports, so reports cached in an outage go out once the service is back
// even when no new event comes. The queue holds kQvvrReportQueueMax reports;
// one more goes straight to the offline cache with a counted line (nothing
// is dropped).
//
// Until the worker is started (unit tests, tools) a queued report is posted
// on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "events/event_report.h"

inline constexpr std::size_t kQvvrReportQueueMax = 10000;
inline constexpr std::uint64_t kQvvrResendIntervalMs = 30000;

// The report of one event, to be posted by the worker. Any thread.
void queue_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                       int dis_kind, int phase, const std::string& wavepath);

// Starts the worker (once; later calls do nothing).
void start_qvvr_report_worker();

// Ends the worker once it has posted what is queued; later reports are
// posted on the caller's thread again (tests, orderly shutdown).
void stop_qvvr_report_worker();

// Waits until the worker has posted everything queued so far (tests).
void wait_qvvr_reports_posted();

// Reports that went straight to the cache because the queue was full.
std::uint64_t qvvr_reports_overflowed();
