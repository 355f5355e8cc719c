#include "core/send_queue.h"

#include <limits>
#include <utility>

std::list<queue_data_t> queue_data_list;
std::mutex queue_data_list_mutex;
SendBacklog send_backlog(queue_data_list, kSendBacklogLimit);

void SendBacklog::append(queue_data_t item) {
  // Writers that bypass append (tests clearing the list) leave the count
  // stale; an empty queue holds no bytes.
  if (queue_.empty()) queued_bytes_ = 0;
  const size_t size = item.strText.size();
  if (size > limit_) {
    ++dropped_;
    return;
  }
  make_room(size);
  queued_bytes_ += size;
  queue_.push_back(std::move(item));
}

bool SendBacklog::take_queued(queue_data_t& out) {
  if (queue_.empty()) {
    queued_bytes_ = 0;
    return false;
  }
  out = std::move(queue_.front());
  queue_.pop_front();
  const size_t size = out.strText.size();
  queued_bytes_ = queued_bytes_ >= size ? queued_bytes_ - size : 0;
  return true;
}

void SendBacklog::hold(const std::string& topic, send_retry_item held, bool at_front) {
  const size_t size = held.item.strText.size();
  if (size > limit_) {
    ++dropped_;
    return;
  }
  make_room(size);
  held_bytes_ += size;
  auto& list = held_[topic];
  if (at_front) {
    list.push_front(std::move(held));
  } else {
    list.push_back(std::move(held));
  }
}

bool SendBacklog::take_held(const std::string& topic, send_retry_item& out) {
  auto it = held_.find(topic);
  if (it == held_.end() || it->second.empty()) return false;
  out = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) held_.erase(it);
  held_bytes_ -= out.item.strText.size();
  return true;
}

bool SendBacklog::has_held(const std::string& topic) const {
  auto it = held_.find(topic);
  return it != held_.end() && !it->second.empty();
}

std::map<std::string, uint64_t> SendBacklog::held_fronts() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [topic, list] : held_) {
    if (!list.empty()) out.emplace(topic, list.front().seq);
  }
  return out;
}

size_t SendBacklog::held_count() const {
  size_t n = 0;
  for (const auto& [topic, list] : held_) n += list.size();
  return n;
}

uint64_t SendBacklog::take_dropped() { return std::exchange(dropped_, 0); }

void SendBacklog::clear() {
  queue_.clear();
  held_.clear();
  queued_bytes_ = held_bytes_ = 0;
  dropped_ = 0;
}

void SendBacklog::make_room(size_t incoming) {
  while (bytes() + incoming > limit_ && drop_oldest()) ++dropped_;
}

bool SendBacklog::drop_oldest() {
  // The retry list holds only messages taken from the queue before anything
  // now in it was appended, so its oldest message is the oldest of all.
  auto oldest = held_.end();
  uint64_t oldest_seq = std::numeric_limits<uint64_t>::max();
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (!it->second.empty() && it->second.front().seq < oldest_seq) {
      oldest_seq = it->second.front().seq;
      oldest = it;
    }
  }
  if (oldest != held_.end()) {
    held_bytes_ -= oldest->second.front().item.strText.size();
    oldest->second.pop_front();
    if (oldest->second.empty()) held_.erase(oldest);
    return true;
  }
  if (queue_.empty()) {
    queued_bytes_ = 0;
    return false;
  }
  const size_t size = queue_.front().strText.size();
  queued_bytes_ = queued_bytes_ >= size ? queued_bytes_ - size : 0;
  queue_.pop_front();
  return true;
}

void enqueue_send(queue_data_t item) {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  send_backlog.append(std::move(item));
}

void enqueue_send(queue_data_t item, const std::function<void()>& while_locked) {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  send_backlog.append(std::move(item));
  if (while_locked) while_locked();
}

bool SendBacklog::has_waiting(const std::string& strTopic) const {
  for (const auto& item : queue_)
    if (item.strTopic == strTopic) return true;
  for (const auto& [topic, list] : held_)
    for (const auto& held : list)
      if (held.item.strTopic == strTopic) return true;
  return false;
}
