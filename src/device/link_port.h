// The seam between the request state machine and the event loop.
//
// Everything the registry and the state machine need from the outside world
// goes through a LinkPort: the monotonic clock in milliseconds (the real
// port reads process_clock(), which tests replace to move the links' time),
// and the two jobs that only the loop thread may carry out (write a frame on
// a device's link, close a link so that it reconnects). The real port is the loop's
// hand-over queue (link_handover.h); tests put a fake in its place to capture
// frames and move time by hand.
//
// All members may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LinkPort {
 public:
  virtual ~LinkPort() = default;

  // Monotonic milliseconds; every link time stamp is taken from here.
  virtual std::uint64_t now_ms() const = 0;
  // Hands a frame to the loop for the link of `device_id` (the registry key).
  // Frames of one device leave in the order they were handed over. A frame
  // for a link that is not connected when the loop gets to it is dropped.
  virtual void send(const std::string& device_id, std::vector<unsigned char> frame) = 0;
  // Asks the loop to close the link so that it reconnects (restart_device).
  virtual void restart(const std::string& device_id) = 0;
};

// A port with the process clock (core/clock.h) that drops every job: in use while no loop runs,
// so that operations on the registry never dereference a missing loop.
LinkPort& idle_link_port();
