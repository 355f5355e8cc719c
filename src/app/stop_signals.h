// The stop signals: SIGTERM, SIGINT and SIGHUP ask for the orderly stop
// (core/stop_request.h, app/orderly_stop.h); one more of them during the
// stop ends the process at once, as its default action would, taking no
// lock on the way (a blocked console cannot hold it up). SIGHUP is
// one of them because a process ended by it would lose what waits in
// memory: velmora has no terminal, so it comes only from an operator or a
// tool, and quarrin gets it when its terminal closes. A changed front.cfg
// still takes a restart.
#pragma once

// Blocks the stop signals in the calling thread and starts the thread that
// waits for them. Call it before any other thread starts, so that every
// thread inherits the mask and only that thread takes them. A child the
// program starts unblocks them (core/process_script.cpp).
void watch_stop_signals();
