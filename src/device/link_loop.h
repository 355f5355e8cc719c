// Running the event loop of the device links: set-up (the loop, the
// hand-over, the registry's loop side, the connection monitor), the run,
// and the orderly stop.
#pragma once

#include <uv.h>

#include <vector>

#include "core/ledger_records.h"

// The loop of the running links, null while none runs.
extern uv_loop_t* global_loop;

// Runs the event loop of all links for these devices; returns when
// stop_client_connect() has been called and every handle has closed (true),
// or at once when the loop or its hand-over could not be set up (false,
// after a console line with the reason: without its loop the front has no
// link at all). Called by the client-manager slot thread.
bool start_client_connect(const std::vector<DeviceInfo>& devices);
// Any thread: asks a running loop to close every link and return.
void stop_client_connect();
// Loop thread: sets the registry's loop and adds the devices in order.
void init_clients(uv_loop_t* loop, const std::vector<DeviceInfo>& devices);
void stop_all_clients();

// Loop thread callbacks: the 1 s connection monitor and the closing walk.
void monitor_connections(uv_timer_t* timer);
void close_walk_cb(uv_handle_t* handle, void* arg);

// Tests: replaces uv_loop_init (null restores it), to see a loop that
// cannot be had (a descriptor limit) handled.
using LoopInit = int (*)(uv_loop_t* loop);
void set_loop_init_for_test(LoopInit init);
