// The received-frame queue: the event-loop thread puts the frames cut from
// the links here; the message-processor thread decodes them.
//
// The frames cut from one read go in together: one lock and at most one
// wake-up per read, not per frame. A frame does not own a copy of its bytes:
// it shares the block it was cut from (usually the read buffer itself), and
// the block is freed with the last frame that points into it.
//
// Fair share: one link may hold at most max(100, 10000 / links) frames, so a
// terminal that floods the front fills its own share and no more; the
// frames of the other links still find room. The shares of many links add
// up to more than the queue's capacity (each is at least 100), so a link
// holding fewer than kLinkReserve frames gets in even when the queue is
// full: a terminal answering one request at a time is never paused behind
// the links that flood it (the queue holds at most its capacity plus
// kLinkReserve per link). What does not fit (beyond the link's share, or
// the queue's capacity past its reserve) is either left with the caller,
// which stops reading that link until it is told its frames were decoded
// (set_received_frame_resume), or, for a caller that cannot wait, dropped;
// the link counts the drops and says so at most once a second.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ledger_records.h"

// One received frame on its way to the decoder. `data` points at the frame's
// `len` bytes inside `block`, which keeps them alive as long as the entry
// (or a copy of it) lives.
struct deal_message_t {
  std::string device_id;
  std::string mac;
  char* data = nullptr;
  size_t len = 0;
  std::vector<PointInfo> points;
  std::shared_ptr<char> block;
};

struct SafeMessageQueue {
  std::deque<deal_message_t> queue;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  std::atomic<int> count{0};
  // Frames queued per device id (under `mutex`); one entry per link seen.
  std::unordered_map<std::string, std::size_t> per_link;
  // Links whose frames did not all fit and who wait to be told (under
  // `mutex`): device id -> the queued count at or below which they are.
  std::unordered_map<std::string, std::size_t> waiting;
  std::atomic<std::uint64_t> dropped{0};  // frames dropped since the start

};

// Most frames the queue holds; a frame that finds it full is dropped.
constexpr size_t kMessageQueueCapacity = 10000;
// The least share of the queue a link is given, however many links there are.
constexpr size_t kMinLinkShare = 100;
// Frames of a link that get in whatever the queue holds (below its share).
constexpr size_t kLinkReserve = 8;

extern SafeMessageQueue message_queue;

// Frames one link may hold in the queue when `links` links share it.
std::size_t link_share(std::size_t links);

// Appends the frames of one link (all with the same device id) under one
// lock, as far as the link's share and the capacity allow, and wakes the
// consumer once (or, on a thread that defers its wake-ups, leaves the wake-up
// to wake_received_frame_taker). Returns how many did not fit. Without
// `hold` they are dropped and `frames` is left empty; with it they stay in
// `frames`, in order, and the link is told through the resume hook once
// the decoder has taken half its share (and the queue has room again).
std::size_t put_received_frames(std::vector<deal_message_t>& frames, std::size_t links, bool hold = false);

// Called, outside the queue's lock and on the decoding thread, with the
// device id of a link whose held frames may now go in. Null: nobody is told.
using ReceivedFrameResume = void (*)(const std::string& device_id);
void set_received_frame_resume(ReceivedFrameResume resume);

// The event-loop thread reads many links in one pass of its loop; waking the
// decoder after each read cost a wake-up and a context switch per read. With
// deferring on, the calling thread's puts only queue, and
// wake_received_frame_taker wakes the consumer once for all frames put since
// (the loop calls it after each pass over the ready links). Thread-local.
void defer_received_frame_wakeups(bool on);
void wake_received_frame_taker();

// A frame entry holding its own copy of `len` bytes.
deal_message_t copy_received_frame(const std::string& device_id, const std::string& mac, const unsigned char* bytes,
                                   std::size_t len);

// How a frame is decoded: the message processor's decoder, lent to the queue
// while that thread serves it. Must not throw.
using ReceivedFrameDecoder = void (*)(deal_message_t& frame);

// Decoding takes turns: whoever decodes holds the decoding turn while it
// takes frames off the queue and decodes them, so frames are decoded one at
// a time, in the order they were queued, whichever thread decodes them.
//
// The message-processor thread's loop: lends `decode` to the queue, then
// waits for frames and decodes every queued frame in its turn, until `stop`
// (when given) is set and the queue is empty; whoever sets it must broadcast
// message_queue.cond. Takes the lent decoder back before it returns.
void serve_received_frames(ReceivedFrameDecoder decode, const std::atomic<bool>* stop = nullptr);

// The event-loop thread, between two passes over the ready links: when no
// other thread is decoding and a decoder is lent, decodes up to `most` queued
// frames here and returns how many. Each exchange with a terminal otherwise
// cost two thread wake-ups (loop to decoder for the reply, decoder to loop
// for the next request), which cost more than the decoding itself. A
// deferred wake-up of the taker is cancelled when the queue is left empty.
//
// With `may`, it stops at the first queued frame `may` refuses and leaves it,
// and all after it, to the decoder thread: a frame whose decoding can wait on
// a peer (an event report posted to the web service, a file block written to
// disk) must not hold up every link of the loop.
using LoopDecodable = bool (*)(const deal_message_t& frame);
std::size_t decode_received_frames_here(std::size_t most, LoopDecodable may = nullptr);

// Waits for the oldest received frame and moves it into `out`. Not mixed
// with serve_received_frames (tests and tools that decode by hand). With `stop`
// given, returns false once it is set and the queue is empty; whoever sets
// it must broadcast message_queue.cond.
bool take_received_frame(deal_message_t& out, const std::atomic<bool>* stop = nullptr);

// Waits, at most `bound`, until every queued frame has been decoded (the
// queue is empty and no decoding is under way); false when the time ran
// out. The orderly stop calls it once the links are closed, so frames that
// arrived are not lost.
bool wait_received_frames_decoded(std::chrono::milliseconds bound);

// Empties the queue (tests and tools).
void clear_received_frames();
