/*
 * Defines the process's send backlog and the waits around it. Writers call enqueue_send, which
 * appends under queue_data_list_mutex and then wakes the producer and, when the append spilled
 * data into the overflow, the spool writer. SendBacklog keeps per-lane byte counts for queued,
 * held and spool-read messages beside the lists themselves, and every removal lowers the matching
 * count, clamping at zero rather than wrapping. make_room and remove_oldest keep each lane under
 * its bound, moving data to the overflow when that is on. The lost-message counters are separate
 * atomics, updated without the lock.
 */
#include "core/send_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <utility>

#include "core/clock.h"

std::list<queue_data_t> queue_data_list;
std::mutex queue_data_list_mutex;
// Built at static initialisation with the data lane bound at 256 MiB; set_data_limit changes it
// later.
SendBacklog send_backlog(queue_data_list, kSendBacklogLimit);

namespace {
// Both under queue_data_list_mutex.
std::condition_variable send_work_cv;
std::condition_variable overflow_cv;
// Set by wake_send_queue and cleared by every return of wait_for_send_work, so a wake-up sent
// while the producer is busy makes its next wait return at once.
bool send_wake_pending = false;
}  // namespace

// The data lane uses the global queue_data_list, so code that reaches that list directly sees the
// same messages; the other two lanes use lists owned by the backlog.
SendBacklog::SendBacklog(std::list<queue_data_t>& queue, size_t limit) {
  lanes_[index(SendLane::data)].queue = &queue;
  lanes_[index(SendLane::data)].limit = limit;
  lanes_[index(SendLane::diagnostic)].queue = &diagnostic_queue_;
  lanes_[index(SendLane::diagnostic)].limit = kDiagnosticBacklogLimit;
  lanes_[index(SendLane::test)].queue = &test_queue_;
  lanes_[index(SendLane::test)].limit = kTestBacklogLimit;
}

void SendBacklog::append(queue_data_t item, SendLane lane) {
  Lane& l = lanes_[index(lane)];
  // Writers that bypass append (tests clearing the list) leave the count
  // stale; an empty queue holds no bytes.
  if (l.queue->empty()) l.queued_bytes = 0;
  const size_t size = item.strText.size();
  // A body bigger than the whole bound could never fit, so it is counted as dropped without
  // evicting anything: with the 16 MiB diagnostic bound, a 17 MiB record leaves the queue as it
  // was.
  if (size > l.limit) {
    ++l.dropped;
    return;
  }
  // Room is made before the new bytes are counted, so make_room weighs queued plus held plus
  // incoming against the bound.
  make_room(lane, size);
  l.queued_bytes += size;
  l.queue->push_back(std::move(item));
}

bool SendBacklog::take_queued(queue_data_t& out, SendLane lane) {
  Lane& l = lanes_[index(lane)];
  if (l.queue->empty()) {
    l.queued_bytes = 0;
    return false;
  }
  out = std::move(l.queue->front());
  l.queue->pop_front();
  const size_t size = out.strText.size();
  l.queued_bytes = l.queued_bytes >= size ? l.queued_bytes - size : 0;
  return true;
}

std::size_t SendBacklog::queued_count(SendLane lane) const { return lanes_[index(lane)].queue->size(); }

bool SendBacklog::has_queued() const {
  return std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return !l.queue->empty(); });
}

void SendBacklog::hold(const std::string& topic, send_retry_item held, bool at_front) {
  Lane& l = lanes_[index(held.lane)];
  const size_t size = held.item.strText.size();
  auto& list = held_[topic];
  // A spool-read message skips the bound and make_room and is counted only in spooled_bytes; it
  // goes before the first entry not from the spool, so spool messages stay ahead of queue-taken
  // ones in the list.
  if (held.spool.spooled()) {
    l.spooled_bytes += size;
    ++spooled_held_;
    if (at_front) {
      list.push_front(std::move(held));
    } else {
      const auto after = std::find_if(list.begin(), list.end(), [](const send_retry_item& h) { return !h.spool.spooled(); });
      list.insert(after, std::move(held));
    }
    return;
  }
  // operator[] above may have just created an empty list; it is erased so held_ only maps topics
  // that have messages.
  if (size > l.limit) {
    ++l.dropped;
    if (list.empty()) held_.erase(topic);
    return;
  }
  make_room(held.lane, size);
  l.held_bytes += size;
  auto& room = held_[topic];  // make_room may have emptied and erased the list
  if (at_front) {
    room.push_front(std::move(held));
  } else {
    room.push_back(std::move(held));
  }
}

// Only lowers counts, and the caller removes the entry from its list. It lowers the count that
// hold raised, chosen by whether the message came from the spool.
void SendBacklog::forget_held(const send_retry_item& held) {
  Lane& l = lanes_[index(held.lane)];
  const size_t size = held.item.strText.size();
  if (held.spool.spooled()) {
    l.spooled_bytes = l.spooled_bytes >= size ? l.spooled_bytes - size : 0;
    if (spooled_held_ > 0) --spooled_held_;
    return;
  }
  l.held_bytes = l.held_bytes >= size ? l.held_bytes - size : 0;
}

bool SendBacklog::take_held(const std::string& topic, send_retry_item& out) {
  auto it = held_.find(topic);
  if (it == held_.end() || it->second.empty()) return false;
  out = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) held_.erase(it);
  forget_held(out);
  return true;
}

bool SendBacklog::has_held(const std::string& topic) const {
  auto it = held_.find(topic);
  return it != held_.end() && !it->second.empty();
}

std::map<std::string, SendBacklog::HeldFront> SendBacklog::held_fronts() const {
  std::map<std::string, HeldFront> out;
  for (const auto& [topic, list] : held_) {
    // Only the front is read, since each list keeps its entries oldest first.
    if (!list.empty()) out.emplace(topic, HeldFront{list.front().seq, list.front().lane});
  }
  return out;
}

size_t SendBacklog::held_count() const {
  size_t n = 0;
  for (const auto& [topic, list] : held_) n += list.size();
  return n;
}

size_t SendBacklog::bytes(SendLane lane) const {
  const Lane& l = lanes_[index(lane)];
  // The overflow counts toward the data lane only, so bytes(data) still includes data that has
  // left the queue but not yet reached the spool.
  return l.queued_bytes + l.held_bytes + l.spooled_bytes + (lane == SendLane::data ? overflow_bytes_ : 0);
}

std::vector<queue_data_t> SendBacklog::take_overflow() {
  std::vector<queue_data_t> out(std::make_move_iterator(overflow_.begin()), std::make_move_iterator(overflow_.end()));
  overflow_.clear();
  overflow_bytes_ = 0;
  return out;
}

uint64_t SendBacklog::take_dropped(SendLane lane) { return std::exchange(lanes_[index(lane)].dropped, 0); }

std::vector<SpoolRef> SendBacklog::take_dropped_spool_refs() { return std::exchange(dropped_spool_, {}); }

// Spool-read messages of the lane are recorded in dropped_spool_ so take_dropped_spool_refs can
// report them as done. The result counts queued, held and, for data, overflow messages; none of
// them are added to the lane's dropped count.
std::size_t SendBacklog::clear_lane(SendLane lane) {
  Lane& l = lanes_[index(lane)];
  std::size_t removed = l.queue->size();
  l.queue->clear();
  l.queued_bytes = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    auto& list = it->second;
    const auto gone = std::remove_if(list.begin(), list.end(), [&](const send_retry_item& h) {
      if (h.lane != lane) return false;
      if (h.spool.spooled()) {
        dropped_spool_.push_back(h.spool);
        if (spooled_held_ > 0) --spooled_held_;
      }
      return true;
    });
    // remove_if has moved the kept entries forward, so the range from gone to the end is exactly
    // what was removed.
    removed += static_cast<std::size_t>(list.end() - gone);
    list.erase(gone, list.end());
    it = list.empty() ? held_.erase(it) : std::next(it);
  }
  l.held_bytes = l.spooled_bytes = 0;
  if (lane == SendLane::data) {
    removed += overflow_.size();
    overflow_.clear();
    overflow_bytes_ = 0;
  }
  return removed;
}

// Leaves seq_ as it is, so order numbers keep growing across a clear.
void SendBacklog::clear() {
  for (Lane& l : lanes_) {
    l.queue->clear();
    l.queued_bytes = l.held_bytes = l.spooled_bytes = 0;
    l.dropped = 0;
  }
  held_.clear();
  dropped_spool_.clear();
  overflow_.clear();
  overflow_bytes_ = 0;
  spooled_held_ = 0;
}

std::vector<queue_data_t> SendBacklog::take_for_spool(const std::string& skip_topic,
                                                      const std::function<bool(const SpoolRef&)>& on_disk) {
  // Collects pointers to every held message and sorts them: spool-read first, then by seq. Output
  // order is overflow, held messages, then each lane's queue.
  std::vector<send_retry_item*> held;
  for (auto& [topic, list] : held_) {
    for (send_retry_item& h : list) held.push_back(&h);
  }
  std::sort(held.begin(), held.end(), [](const send_retry_item* a, const send_retry_item* b) {
    // The spool's messages are older than anything taken from the queue.
    if (a->spool.spooled() != b->spool.spooled()) return a->spool.spooled();
    return a->seq < b->seq;
  });
  std::vector<queue_data_t> out;
  const auto keep = [&](queue_data_t& item, SendLane lane) {
    if (lane == SendLane::test || item.strTopic == skip_topic) return;
    out.push_back(std::move(item));
  };
  for (queue_data_t& item : overflow_) keep(item, SendLane::data);
  overflow_.clear();
  overflow_bytes_ = 0;
  for (send_retry_item* h : held) {
    // A spool message whose file still keeps it is skipped, since spooling it again would store it
    // twice; without on_disk every spool message counts as kept.
    if (h->spool.spooled() && (!on_disk || on_disk(h->spool))) continue;
    keep(h->item, h->lane);
  }
  // Every held entry is forgotten here, including the skipped spool and test ones, so the backlog
  // is empty afterwards.
  held_.clear();
  spooled_held_ = 0;
  for (SendLane lane : {SendLane::data, SendLane::diagnostic, SendLane::test}) {
    Lane& l = lanes_[index(lane)];
    for (queue_data_t& item : *l.queue) keep(item, lane);
    l.queue->clear();
    l.queued_bytes = l.held_bytes = l.spooled_bytes = 0;
  }
  return out;
}

// Without the overflow, the oldest messages are dropped one at a time until the append fits, each
// one counted. With it, data is moved down to three quarters: a 256 MiB bound gives a 192 MiB
// target, so an append that passes 256 MiB moves oldest messages until queued plus held plus
// incoming is at most 192 MiB.
void SendBacklog::make_room(SendLane lane, size_t incoming) {
  Lane& l = lanes_[index(lane)];
  if (l.queued_bytes + l.held_bytes + incoming <= l.limit) return;
  if (lane != SendLane::data || !overflow_on_) {
    while (l.queued_bytes + l.held_bytes + incoming > l.limit && remove_oldest(lane, nullptr)) ++l.dropped;
    return;
  }
  // Down to three quarters, so the spool gets batches, not one file a message.
  const size_t target = l.limit - l.limit / 4;
  queue_data_t moved;
  while (l.queued_bytes + l.held_bytes + incoming > target && remove_oldest(lane, &moved)) {
    overflow_bytes_ += moved.strText.size();
    overflow_.push_back(std::move(moved));
  }
  // The writer has not written the overflow yet (a burst faster than the
  // disk, a disk that hangs): it too has a bound, never below
  // kOverflowLimitFloor so a small queue bound does not turn a burst into drops.
  const size_t overflow_limit = std::max(l.limit, kOverflowLimitFloor);
  while (overflow_bytes_ > overflow_limit && !overflow_.empty()) {
    const size_t size = overflow_.front().strText.size();
    overflow_bytes_ = overflow_bytes_ >= size ? overflow_bytes_ - size : 0;
    overflow_.pop_front();
    ++l.dropped;
  }
}

bool SendBacklog::remove_oldest(SendLane lane, queue_data_t* out) {
  // A lane's held messages were all taken from its queue before anything now
  // in it was appended, so the oldest held message is the lane's oldest.
  // A retry list holds one topic's messages in order, but a topic may carry
  // two lanes' messages (a log topic that is also a data topic): the
  // oldest of the lane is looked for in every list, not only at the fronts.
  // Messages read from the spool stay: the spool is bounded on its own.
  std::deque<send_retry_item>* oldest_list = nullptr;
  std::deque<send_retry_item>::iterator oldest;
  uint64_t oldest_seq = std::numeric_limits<uint64_t>::max();
  auto oldest_topic = held_.end();
  // Walks each list only up to its first entry of this lane not from the spool, because list order
  // is age order; the smallest seq among those first entries wins.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    for (auto h = it->second.begin(); h != it->second.end(); ++h) {
      if (h->lane != lane || h->spool.spooled()) continue;
      if (h->seq < oldest_seq) {
        oldest_seq = h->seq;
        oldest_list = &it->second;
        oldest = h;
        oldest_topic = it;
      }
      break;  // later ones of this list are younger
    }
  }
  Lane& l = lanes_[index(lane)];
  if (oldest_list != nullptr) {
    forget_held(*oldest);
    if (out != nullptr) *out = std::move(oldest->item);
    oldest_list->erase(oldest);
    if (oldest_list->empty()) held_.erase(oldest_topic);
    return true;
  }
  // No held candidate and an empty queue means nothing can be removed, so the caller's loop stops.
  if (l.queue->empty()) {
    l.queued_bytes = 0;
    return false;
  }
  const size_t size = l.queue->front().strText.size();
  l.queued_bytes = l.queued_bytes >= size ? l.queued_bytes - size : 0;
  if (out != nullptr) *out = std::move(l.queue->front());
  l.queue->pop_front();
  return true;
}

namespace {
std::atomic<std::uint64_t> g_data_lost{0};
std::atomic<std::uint64_t> g_data_lost_unreported{0};
}  // namespace

// Zero is ignored. Both counters grow together; only the unreported one is ever reset.
void count_data_messages_lost(std::uint64_t messages) {
  if (messages == 0) return;
  g_data_lost.fetch_add(messages, std::memory_order_relaxed);
  g_data_lost_unreported.fetch_add(messages, std::memory_order_relaxed);
}

std::uint64_t data_messages_lost_total() { return g_data_lost.load(std::memory_order_relaxed); }

std::uint64_t data_messages_lost_unreported() { return g_data_lost_unreported.load(std::memory_order_relaxed); }

// exchange reads and zeroes in one step, so a count added between a separate read and reset cannot
// be lost.
std::uint64_t take_data_messages_lost_unreported() { return g_data_lost_unreported.exchange(0, std::memory_order_relaxed); }

// The overflow flag is read under the lock; the notifications are sent after it is released, so a
// woken thread does not block straight away on the mutex.
void enqueue_send(queue_data_t item, SendLane lane) {
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.append(std::move(item), lane);
    overflow = send_backlog.has_overflow();
  }
  send_work_cv.notify_one();
  if (overflow) overflow_cv.notify_one();
}

void enqueue_send(queue_data_t item, const std::function<void()>& while_locked) {
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.append(std::move(item));
    // Runs under the same lock as the append, so a thread that takes the lock sees both changes or
    // neither.
    if (while_locked) while_locked();
    overflow = send_backlog.has_overflow();
  }
  send_work_cv.notify_one();
  if (overflow) overflow_cv.notify_one();
}

// Returns after `most` even with nothing waiting, giving an empty vector; the predicate guards
// against spurious wake-ups.
std::vector<queue_data_t> wait_for_overflow(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(queue_data_list_mutex);
  overflow_cv.wait_for(lock, most, [] {
    ASSERT_HELD(queue_data_list_mutex);  // the wait calls it with `lock` held
    return send_backlog.has_overflow();
  });
  return send_backlog.take_overflow();
}

// Looks through every lane's queue and every held list, including spool-read messages, but not the
// overflow.
bool SendBacklog::has_waiting(const std::string& strTopic) const {
  for (const Lane& l : lanes_)
    for (const auto& item : *l.queue)
      if (item.strTopic == strTopic) return true;
  for (const auto& [topic, list] : held_)
    for (const auto& held : list)
      if (held.item.strTopic == strTopic) return true;
  return false;
}

bool wait_for_send_work(std::optional<std::uint64_t> until, const std::atomic<bool>& cancel,
                        const std::atomic<int>& sending) {
  std::unique_lock<std::mutex> lock(queue_data_list_mutex);
  const auto ready = [&] {
    ASSERT_HELD(queue_data_list_mutex);  // the wait calls it with `lock` held
    // Queued messages only count while sending is non-zero, so a producer that may not send sleeps
    // even when the queue is full.
    return send_wake_pending || cancel.load() || (sending.load() != 0 && send_backlog.has_queued());
  };
  bool woken = true;
  if (!until) {
    send_work_cv.wait(lock, ready);
  } else {
    const std::uint64_t now = process_clock().monotonic_ms();
    // Example: until 5000 with now 5200 gives a zero wait, which only checks ready once.
    const auto left = std::chrono::milliseconds(*until > now ? *until - now : 0);
    woken = send_work_cv.wait_for(lock, left, ready);
  }
  // Cleared on every return, timed out or not, so one wake_send_queue ends one wait.
  send_wake_pending = false;
  return woken;
}

void wake_send_queue() {
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    // Set under the lock so a producer between its check of ready and its sleep cannot miss it.
    send_wake_pending = true;
  }
  send_work_cv.notify_all();
}
