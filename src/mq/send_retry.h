// What the producer does with a message it could not publish, all in one
// place:
//
// - Before sending, message_fault says whether the message itself is bad
//   (empty or invalid topic name, empty body, body over the broker's
//   limit). Such a message can never be sent: it is dropped with a line.
// - A send that fails is classified by classify_send_error: only the
//   broker's verdict that the message is illegal drops it; every other
//   failure (broker down or frozen, no route, time-out) may pass, so the
//   message is kept for another attempt.
// - A kept message waits at the head of its topic's retry list (the send
//   queue's SendBacklog, core/send_queue.h); the topic's next attempt comes
//   after a back-off of kFirstBackoff, doubled at each further failure up
//   to kLongestBackoff (next_backoff). Meanwhile later messages of that
//   topic join the retry list behind it, in order, and the other topics
//   keep going.
// - The first send that succeeds ends the topic's back-off; one line per
//   failed attempt and one when the topic takes messages again.
// - Heartbeats only say "alive now": one that a newer heartbeat has
//   overtaken while it waited, or that would follow the last one sent within
//   kHeartbeatMinGap (replies.h), is passed over (QueuePublisher::
//   send_newest_only), so an outage's backlog never goes out as a burst.
// - The queue and the retry lists together are bounded (core/send_queue.h):
//   beyond the bound the oldest messages are dropped and counted, one line
//   a minute.
//
// QueuePublisher (producer_thread.h) carries this out, one message per pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// What became of one send: published; failed for a reason that may pass
// (broker down or frozen, no route, time-out) so it is tried again; or
// refused for the message itself (bad topic name, body too large, the
// broker's verdict that it is illegal), so it is dropped.
enum class SendOutcome { Sent, Retry, Dropped };

// Why a message cannot be sent at all, found before sending: an empty or
// invalid topic name, an empty body or one over `max_body` bytes. Empty when
// the message may be sent.
std::string message_fault(const std::string& topic, const std::string& body, size_t max_body);

// The outcome of a send that failed with the client's error code `code`.
SendOutcome classify_send_error(int code);

inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kLongestBackoff{30000};

// The wait before the next attempt of a topic after its `failures`-th
// failure in a row (1 for the first), given the wait before this one.
std::chrono::milliseconds next_backoff(int failures, std::chrono::milliseconds previous);
