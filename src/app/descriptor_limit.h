// Open-file limits of the process. Every terminal and monitoring point keeps
// a log file open and every terminal a socket, so a few hundred terminals
// pass the soft limit many systems start processes with (1024).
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
