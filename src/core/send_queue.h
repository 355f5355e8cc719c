// The process-wide send queue: every message published to the broker is
// appended here by its writer (any thread) and removed only by the producer
// thread.
//
// Messages come in three lanes, taken in this order, so diagnostics never
// delay data and test traffic never delays either:
//   - data: statistics, real-time data, replies, acknowledgements, heartbeats
//     (queue_data_list itself);
//   - diagnostic: shipped log records;
//   - test: the test shell's load tests.
// Beside the queues the producer keeps the messages it could not send yet,
// one list per topic (the retry list), and the few messages it has read
// from the send spool (core/send_spool.h) to send next, which go before
// anything queued. Each lane has its own byte bound over its queued and held
// messages (messages read from the spool are not counted: their number is
// bounded by the reader, and the bound never removes them), so an outage of
// the broker never makes the process grow without bound, and a flood of log
// records never pushes out data. An append that would pass the bound makes
// room: with the overflow on (the process has a spool), the data lane's
// oldest messages move to the overflow, which the producer writes to the
// spool outside the queue's lock, until the lane is three quarters full;
// otherwise, and in the other lanes, the oldest are dropped and counted. The
// overflow itself holds at most the lane's bound or kOverflowLimitFloor,
// whichever is larger; past it its oldest are dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

struct queue_data_t {
  int monitor_no = 0;       // 1 on data messages; never read by the sender
  std::string strTopic;     // a topic keyword or a literal topic name
  std::string strText;      // the JSON body
  std::string mp_id;        // point id or filler; never read by the sender
};

extern std::mutex queue_data_list_mutex;
extern std::list<queue_data_t> queue_data_list GUARDED_BY(queue_data_list_mutex);

enum class SendLane : std::uint8_t { data = 0, diagnostic = 1, test = 2 };
inline constexpr std::size_t kSendLanes = 3;

constexpr size_t kSendBacklogLimit = size_t{256} << 20;        // data, unless set
constexpr size_t kDiagnosticBacklogLimit = size_t{16} << 20;   // log records
constexpr size_t kTestBacklogLimit = size_t{32} << 20;         // load tests
constexpr size_t kOverflowLimitFloor = size_t{32} << 20;       // on its way to the spool

// Where a message read back from the spool came from: its file (a number
// the spool gave it, 0 for a message that never was spooled) and its place.
struct SpoolRef {
  std::uint64_t file = 0;
  std::uint32_t index = 0;
  bool spooled() const { return file != 0; }
};

// One message waiting for its topic to take messages again. `unique_key` is
// the client's unique message id given at the first attempt and kept for the
// next ones, so a message stored twice carries the same key both times.
struct send_retry_item {
  queue_data_t item;
  std::string unique_key;
  uint64_t seq = 0;  // order of the messages taken from the queue: smaller is older
  SendLane lane = SendLane::data;
  SpoolRef spool;    // set for a message read back from the spool
};

// The queues plus the retry list with their byte bounds. Not locked itself:
// the global instance is guarded by queue_data_list_mutex.
class SendBacklog {
 public:
  // `queue` is the data lane's queue; `limit` its bound. The other lanes
  // take their bounds from the constants above.
  SendBacklog(std::list<queue_data_t>& queue, size_t limit);

  // The data lane's bound (front.cfg's SendQueueLimitMiB).
  void set_data_limit(size_t limit) { lanes_[index(SendLane::data)].limit = limit; }
  size_t limit(SendLane lane) const { return lanes_[index(lane)].limit; }
  // With the overflow on, a full data lane moves its oldest messages to the
  // overflow instead of dropping them.
  void set_overflow(bool on) { overflow_on_ = on; }
  bool has_overflow() const { return !overflow_.empty(); }
  // The overflow, oldest first; it leaves the backlog.
  std::vector<queue_data_t> take_overflow();

  // Appends at the lane's tail, dropping that lane's oldest messages (retry
  // list first: everything in it was queued before anything still queued)
  // until the bodies fit the bound. A body larger than the bound is dropped.
  void append(queue_data_t item, SendLane lane = SendLane::data);
  // Removes the head of the lane's queue into `out`; false when it is empty.
  bool take_queued(queue_data_t& out, SendLane lane = SendLane::data);
  std::size_t queued_count(SendLane lane) const;
  // The lane's queue, oldest first (tests and tools look at it).
  const std::list<queue_data_t>& queued(SendLane lane) const { return *lanes_[index(lane)].queue; }
  // True when any lane's queue holds a message.
  bool has_queued() const;

  // Puts a message into the retry list of `topic`: at its front for one that
  // has just failed again, at its back for one taken from the queue. One
  // read from the spool goes behind the spool's messages already there and
  // before every other (the spool is older than anything queued); the bound
  // does not apply to it. For the others the bound of their lane applies as
  // for append.
  void hold(const std::string& topic, send_retry_item held, bool at_front);
  // Removes the front of the retry list of `topic`; false when it is empty.
  bool take_held(const std::string& topic, send_retry_item& out);
  bool has_held(const std::string& topic) const;
  struct HeldFront {
    uint64_t seq;
    SendLane lane;
  };
  // The topics whose retry lists are not empty, each with the order number
  // and lane of its oldest message.
  std::map<std::string, HeldFront> held_fronts() const;
  size_t held_count() const;
  // Messages read from the spool that are held now.
  size_t spooled_held() const { return spooled_held_; }
  // True when a message with this strTopic waits, queued or held.
  bool has_waiting(const std::string& strTopic) const;

  // A fresh order number for a message leaving the queue.
  uint64_t next_seq() { return seq_++; }
  // Bytes of bodies held now in a lane (queued and in the retry list).
  size_t bytes(SendLane lane = SendLane::data) const;
  // Messages of a lane dropped for its bound since the last call.
  uint64_t take_dropped(SendLane lane = SendLane::data);
  // Messages of a lane dropped for its bound and not yet taken.
  uint64_t dropped(SendLane lane = SendLane::data) const { return lanes_[index(lane)].dropped; }
  // The spool places of messages read back from the spool that the bound
  // dropped since the last call: they are done with, as if sent.
  std::vector<SpoolRef> take_dropped_spool_refs();
  // Removes every message of a lane, queued or held; returns how many.
  std::size_t clear_lane(SendLane lane);
  // Forgets every message, queued or held, and the drop counts.
  void clear();

  // Everything still waiting that the spool must keep at a stop, oldest
  // first: the overflow, held messages in their order, then each lane's
  // queue (data, then diagnostics). Left out: messages read from the spool
  // whose file still keeps them (`on_disk` says; none by default), test
  // traffic, and messages whose strTopic is `skip_topic` (heartbeats, which
  // only say "alive now"). What is taken leaves the backlog.
  std::vector<queue_data_t> take_for_spool(const std::string& skip_topic,
                                           const std::function<bool(const SpoolRef&)>& on_disk = {});

 private:
  struct Lane {
    std::list<queue_data_t>* queue = nullptr;
    size_t limit = 0;
    size_t queued_bytes = 0;
    size_t held_bytes = 0;   // of held messages not read from the spool
    size_t spooled_bytes = 0;  // of held messages read from the spool
    uint64_t dropped = 0;
  };
  static std::size_t index(SendLane lane) { return static_cast<std::size_t>(lane); }
  void make_room(SendLane lane, size_t incoming);
  // Removes the lane's oldest message that is not from the spool, into
  // `out` when given; false when there is none.
  bool remove_oldest(SendLane lane, queue_data_t* out);
  void forget_held(const send_retry_item& held);

  std::list<queue_data_t> diagnostic_queue_;
  std::list<queue_data_t> test_queue_;
  std::array<Lane, kSendLanes> lanes_;
  std::map<std::string, std::deque<send_retry_item>> held_;
  std::vector<SpoolRef> dropped_spool_;
  std::deque<queue_data_t> overflow_;
  size_t overflow_bytes_ = 0;
  bool overflow_on_ = false;
  size_t spooled_held_ = 0;
  uint64_t seq_ = 0;
};

// The process's backlog over queue_data_list; use under queue_data_list_mutex.
extern SendBacklog send_backlog;

// Data messages this process dropped anywhere (the bounds of the queue and
// its overflow, the spool's budget, a spool write that failed): counted here
// once each, for the stop's line and the producer's WARN line.
void count_data_messages_lost(std::uint64_t messages);
std::uint64_t data_messages_lost_total();
// Counted since the last call: what the next WARN line says.
std::uint64_t take_data_messages_lost_unreported();
std::uint64_t data_messages_lost_unreported();

// Appends one message for the producer (takes queue_data_list_mutex).
void enqueue_send(queue_data_t item, SendLane lane = SendLane::data);

// Appends one message and runs `while_locked` before the queue's lock is
// released, for a writer whose own state change must become visible together
// with the message. `while_locked` must not touch the send queue.
void enqueue_send(queue_data_t item, const std::function<void()>& while_locked);

// The producer's wait for work, so it sleeps while there is nothing to send
// instead of looking at an empty queue a hundred times a second.
//
// Returns once the queue holds a message while `sending` is true, once
// wake_send_queue() was called since the last wait, once `cancel` is set
// (set it, then call wake_send_queue()), or at `until` (a monotonic time in
// ms of process_clock(); none: no time limit). True when it returned for a
// message or a wake-up rather than for the time.
bool wait_for_send_work(std::optional<std::uint64_t> until, const std::atomic<bool>& cancel,
                        const std::atomic<int>& sending);

// Wakes the producer's wait: for a change the queue does not show, such as a
// cancel flag or the process becoming ready to send.
void wake_send_queue();

// The spool writer's wait (core/spool_writer.h): the overflow, taken from
// the backlog, once it holds messages or after `most` (then maybe empty).
std::vector<queue_data_t> wait_for_overflow(std::chrono::milliseconds most);
