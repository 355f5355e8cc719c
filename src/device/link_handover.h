// The hand-over between other threads and the loop thread of the device
// links: the LinkPort in use while a loop runs. Other threads put jobs
// (frames to send, links to restart, reads to resume, the stop) into a
// bounded queue and wake the loop through an async handle; the loop drains
// the queue and carries the jobs out. It also decodes, right after each
// pass over the ready links, the frames just read when the decoder thread
// is idle.
//
// One process-wide object that outlives every loop, so a thread that still
// holds the port after the loop ended only finds it closed and its job
// dropped.
#pragma once

#include <uv.h>

#include <cstddef>

#include "device/link_port.h"

class ClientManager;

// Most jobs (frames to send, links to restart) the hand-over holds; far above
// what hundreds of links produce between two loop turns. A job that finds it
// full is dropped with a console line naming the device.
inline constexpr std::size_t kMaxHandoverJobs = 16384;

class LinkHandover : public LinkPort {
 public:
  // Loop thread, before the loop runs: initialises the loop handles of the
  // hand-over and opens its queue. `on_stop` runs on the loop thread when a
  // stop job is drained, before the hand-over closes its own handles. A
  // negative libuv error when a handle could not be had (nothing is left
  // open then).
  virtual int attach(uv_loop_t* loop, ClientManager* mgr, void (*on_stop)()) = 0;
  // Any thread: asks the loop to stop.
  virtual void request_stop() = 0;
  // Any thread: the decoder made room for the frames the link holds back.
  virtual void resume(const std::string& device_id) = 0;
};

LinkHandover& link_handover();
