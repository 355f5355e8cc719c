// The process-wide send queue: every message published to the broker is
// appended here by its writer (any thread) and removed only by the producer
// thread.
#pragma once

#include <functional>
#include <list>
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

// Appends one message at the end of the send queue.
void enqueue_send(queue_data_t item);

// Appends one message and runs `while_locked` before the queue's lock is
// released, for a writer whose own state change must become visible together
// with the message. `while_locked` must not touch the send queue.
void enqueue_send(queue_data_t item, const std::function<void()>& while_locked);
