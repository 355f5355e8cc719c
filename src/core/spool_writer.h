// The thread that writes the send queue's overflow to the send spool: a full
// queue moves its oldest data messages to the overflow (core/send_queue.h,
// under the queue's lock, no disk), and this thread takes them and writes
// them (no lock held), so neither a writer of the queue nor the producer,
// which may wait seconds on a broker that does not answer, waits on the
// disk. Heartbeats in the overflow are passed over (they only say "alive
// now"); messages the spool cannot take are counted as lost
// (count_data_messages_lost) and the reason kept for the producer's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SendSpool;

// Starts the writer for `spool`; false with the reason when the system
// refuses the thread. `skip_topic`: the heartbeats' strTopic.
bool start_spool_writer(SendSpool& spool, std::string skip_topic, std::string* why);

// Stops the writer, waiting for a write under way until `until_ms`
// (monotonic ms of the process clock). Returns the messages of a write
// that had not ended by then (left behind: counted as lost here too);
// 0 when it ended, or none ran. What is still in the overflow stays there.
std::size_t stop_spool_writer(std::uint64_t until_ms);

// Why the writer last lost messages; empty when it never did.
std::string spool_writer_last_error();

// Writes one batch taken from the overflow, as the writer does; for the
// writer itself and for tests that drive it step by step. Returns the
// messages written.
std::size_t write_overflow_batch(SendSpool& spool, const std::string& skip_topic);
