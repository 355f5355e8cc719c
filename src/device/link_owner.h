// What a link needs from the registry that holds it, and what the registry
// asks of the loop side of its links. Two small interfaces, so that the link
// (client_context), the registry (client_manager) and the libuv side
// (link_callbacks) depend on each other in one direction only:
// link_callbacks and client_manager -> client_context -> link_owner.
#pragma once

#include <cstddef>

#include "device/link_port.h"

struct ClientContext;

// Implemented by the registry. Any thread.
class LinkOwner {
 public:
  virtual ~LinkOwner() = default;
  // The clock and the hand-over to the loop.
  virtual LinkPort& port() const = 0;
  // How many links share the received-frame queue (read once per read).
  virtual std::size_t links() const = 0;
  // Loop thread: one of the link's handles finished closing; a stopping
  // link whose handles have all closed is freed.
  virtual void release_if_closed(ClientContext* ctx) = 0;
};

// The loop side of a link, plugged into the registry by the loop runner.
// Loop thread only.
class LinkDriver {
 public:
  virtual ~LinkDriver() = default;
  // A registered link with a loop: initialise its handles and connect.
  // False, with a console line, when a handle could not be had; the link
  // is then closed and retried by nobody.
  virtual bool open(ClientContext& ctx) = 0;
  // Close every handle of a stopping link; the registry frees it once the
  // last close callback has run.
  virtual void close(ClientContext& ctx) = 0;
};
