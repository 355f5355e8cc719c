// Open-file limits of the process. Every terminal keeps a socket open, and
// every terminal and monitoring point has a log file; the log files are kept
// open only within a budget (log/log_file_appender.h), sized here from the
// limit, so the links get their descriptors first. Without the budget a few
// hundred terminals would pass the soft limit many systems start processes
// with (1024).
#pragma once

#include <cstddef>
#include <sys/resource.h>

// Descriptors kept free for what is not per terminal: standard streams, the
// process log, the web, MQ and test-shell sockets, the event loop.
constexpr size_t kSpareDescriptors = 128;

// Raises the soft limit to the hard one and prints both (before and after).
// Returns the soft limit in force afterwards.
rlim_t raise_descriptor_limit();

// The descriptors a ledger needs: one log file per terminal and per point,
// one socket per terminal, and the spare ones.
size_t descriptors_needed(size_t terminals, size_t points);

// Compares what the loaded ledger needs with the soft limit; a WARN line
// (console and process log) when it does not fit. Returns true when it fits.
bool check_descriptor_budget(size_t terminals, size_t points);

// The log files that may be open at once under descriptor limit `limit`
// with `links` device links: what the links and the spare descriptors leave,
// at least kMinOpenLogFiles.
size_t log_file_budget(rlim_t limit, size_t links);

// Sets the log files' budget from the soft limit and the loaded ledger and
// prints it. When even the links and the spare descriptors pass the limit,
// check_descriptor_budget's WARN line says so.
void plan_descriptors(size_t terminals, size_t points);
