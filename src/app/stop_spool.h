// The send spool's part in a process's life: opened at start (the two
// bounds from front.cfg, what earlier runs left said on the console and in
// process.log), written at the stop with what the send queue still holds.
// The spool itself is core/send_spool.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SendSpool;

// Makes this process's spool, sets the send queue's bound and turns its
// overflow to the spool on, and takes in what earlier runs left, with a line
// saying how much. Called once, early in Front's start-up, after the
// process log is set up and before the producer runs.
void open_send_spool();

struct SpoolStopResult {
  std::size_t kept = 0;  // written to the spool (fsynced)
  std::size_t lost = 0;  // could not be written
  std::string dir;
};
// Takes every message the send queue still holds (heartbeats and load-test
// messages aside) and writes it to the spool, within `deadline_ms`
// (monotonic ms of the process clock); a write that has not ended by then
// is left behind and its messages counted lost. Safe during the start-up,
// before open_send_spool() ran or while it runs. Says a loss on the console
// and in process.log.
SpoolStopResult keep_unsent_messages(std::uint64_t deadline_ms);
// The same into `spool` (tests: a spool of a budget of their own).
SpoolStopResult keep_unsent_messages(std::uint64_t deadline_ms, SendSpool& spool);
