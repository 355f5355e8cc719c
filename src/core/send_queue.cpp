#include "core/send_queue.h"

#include <utility>

std::list<queue_data_t> queue_data_list;
std::mutex queue_data_list_mutex;

void enqueue_send(queue_data_t item) {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  queue_data_list.push_back(std::move(item));
}

void enqueue_send(queue_data_t item, const std::function<void()>& while_locked) {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  queue_data_list.push_back(std::move(item));
  if (while_locked) while_locked();
}
