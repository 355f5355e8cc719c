// The received-frame queue: the event-loop thread puts every frame cut from
// a link here; the message-processor thread takes them one at a time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "core/ledger_records.h"

// One received frame on its way to the decoder. `data` is a malloc'd copy of
// the frame; the entry does not own it: the consumer frees it after decoding.
struct deal_message_t {
  std::string device_id;
  std::string mac;
  char* data = nullptr;
  size_t len = 0;
  std::vector<PointInfo> points;
};

struct SafeMessageQueue {
  std::deque<deal_message_t> queue;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  std::atomic<int> count{0};
};

// Most frames the queue holds; a frame that finds it full is dropped.
constexpr size_t kMessageQueueCapacity = 10000;

extern SafeMessageQueue message_queue;

// Waits for the oldest received frame and moves it into `out` (the caller
// frees out.data). With `stop` given, returns false once it is set and the
// queue is empty; whoever sets it must broadcast message_queue.cond.
bool take_received_frame(deal_message_t& out, const std::atomic<bool>* stop = nullptr);
