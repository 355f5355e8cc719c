// The process-wide send queue: every message published to the broker is
// appended here by its writer (any thread) and removed only by the producer
// thread.
//
// Beside the queue the producer keeps the messages it could not send yet, one
// list per topic (the retry list). Queue and retry list together hold at most
// kSendBacklogLimit bytes of message bodies: an append that would pass it
// drops the oldest messages until it fits, and counts them, so an outage of
// the broker never makes the process grow without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

struct queue_data_t {
  int monitor_no = 0;       // 1 on data messages; never read by the sender
  std::string strTopic;     // a topic keyword or a literal topic name
  std::string strText;      // the JSON body
  std::string mp_id;        // point id or filler; never read by the sender
};

extern std::list<queue_data_t> queue_data_list;
extern std::mutex queue_data_list_mutex;

constexpr size_t kSendBacklogLimit = size_t{256} << 20;

// One message waiting for its topic to take messages again. `unique_key` is
// the client's unique message id given at the first attempt and kept for the
// next ones, so a message stored twice carries the same key both times.
struct send_retry_item {
  queue_data_t item;
  std::string unique_key;
  uint64_t seq = 0;  // order of the messages taken from the queue: smaller is older
};

// The queue plus the retry list with their byte bound. Not locked itself:
// the global instance is guarded by queue_data_list_mutex.
class SendBacklog {
 public:
  SendBacklog(std::list<queue_data_t>& queue, size_t limit) : queue_(queue), limit_(limit) {}

  // Appends at the queue's tail, dropping the oldest messages (retry list
  // first: everything in it was queued before anything still in the queue)
  // until the bodies fit the bound. A body larger than the bound is dropped.
  void append(queue_data_t item);
  // Removes the queue's head into `out`; false when the queue is empty.
  bool take_queued(queue_data_t& out);

  // Puts a message into the retry list of `topic`: at its front for one that
  // has just failed again, at its back for one taken from the queue. The
  // bound applies as for append.
  void hold(const std::string& topic, send_retry_item held, bool at_front);
  // Removes the front of the retry list of `topic`; false when it is empty.
  bool take_held(const std::string& topic, send_retry_item& out);
  bool has_held(const std::string& topic) const;
  // The topics whose retry lists are not empty, each with the order number
  // of its oldest message.
  std::map<std::string, uint64_t> held_fronts() const;
  size_t held_count() const;
  // True when a message with this strTopic waits, queued or held.
  bool has_waiting(const std::string& strTopic) const;

  // A fresh order number for a message leaving the queue.
  uint64_t next_seq() { return seq_++; }
  // Bytes of bodies held now (queue and retry list).
  size_t bytes() const { return queued_bytes_ + held_bytes_; }
  // Messages dropped for the bound since the last call.
  uint64_t take_dropped();
  // Forgets every message, queued or held, and the drop count.
  void clear();

 private:
  void make_room(size_t incoming);
  bool drop_oldest();

  std::list<queue_data_t>& queue_;
  size_t limit_;
  std::map<std::string, std::deque<send_retry_item>> held_;
  size_t queued_bytes_ = 0;
  size_t held_bytes_ = 0;
  uint64_t seq_ = 0;
  uint64_t dropped_ = 0;
};

// The process's backlog over queue_data_list; use under queue_data_list_mutex.
extern SendBacklog send_backlog;

// Appends one message for the producer (takes queue_data_list_mutex).
void enqueue_send(queue_data_t item);

// Appends one message and runs `while_locked` before the queue's lock is
// released, for a writer whose own state change must become visible together
// with the message. `while_locked` must not touch the send queue.
void enqueue_send(queue_data_t item, const std::function<void()>& while_locked);
