// The connection state of one device link. The numbers are the ones the
// link's state is known by in logs and in the test shell, so they are fixed.
#pragma once

enum class LinkState : int {
  kClosed = 0,      // no socket; the reconnect timer may be running
  kConnecting = 1,  // a connect is in flight
  kConnected = 2,   // reading; requests may be written
};
