// The producer thread: publishes the send queue.
#include "mq/producer_thread.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "core/clock.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "log/log.h"
#include "mq/rocketmq_producer.h"

namespace {

void print_send_line(const char* what, uint32_t counter, const char* ending) {
  std::string line = what;
  line += std::to_string(counter) + " >>>> " + format_send_stamp(process_clock().wall_now()) + ending;
  ConsoleOut() << line;
}

}  // namespace

std::string format_send_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(floor<seconds>(ms)).count());
  // Up to a hundred stamps a second share their second: the local-time
  // conversion is done once a second, not once a message.
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[24];
  thread_local size_t cached_len = 0;
  if (secs != cached_secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cached_len = std::strftime(cached, sizeof(cached), "%Y-%m-%d %H:%M:%S", &tm);
    cached_secs = secs;
  }
  char frac[8];
  const auto milli = static_cast<int>(ms.count() - static_cast<long long>(secs) * 1000);
  std::snprintf(frac, sizeof(frac), ".%03d", milli);
  return std::string(cached, cached_len) + frac;
}

bool QueuePublisher::waiting(const std::string& topic) const {
  return failing_.count(topic) != 0 || send_backlog.has_held(topic);
}

bool QueuePublisher::take_next(Clock::time_point now, send_retry_item& out, std::string& topic) {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  // The oldest message of a topic whose back-off is over goes first.
  const std::map<std::string, uint64_t> fronts = send_backlog.held_fronts();
  const std::string* due = nullptr;
  uint64_t due_seq = 0;
  for (const auto& [t, seq] : fronts) {
    auto f = failing_.find(t);
    if (f != failing_.end() && f->second.next_try > now) continue;
    if (due == nullptr || seq < due_seq) {
      due = &t;
      due_seq = seq;
    }
  }
  if (due != nullptr) {
    topic = *due;
    return send_backlog.take_held(topic, out);
  }
  // Then the queue; messages of a waiting topic join its retry list in order.
  for (int moved = 0; moved <= kMovesPerPass; ++moved) {
    queue_data_t item;
    if (!send_backlog.take_queued(item)) return false;
    std::string t = route_(item.strTopic);
    send_retry_item held{std::move(item), {}, send_backlog.next_seq()};
    if (!waiting(t)) {
      out = std::move(held);
      topic = std::move(t);
      return true;
    }
    send_backlog.hold(t, std::move(held), false);
  }
  return false;
}

SendOutcome QueuePublisher::attempt(send_retry_item& held, const std::string& topic, Clock::time_point now) {
  const SendOutcome outcome = send_(held.item, topic, held.unique_key);
  auto f = failing_.find(topic);
  if (outcome == SendOutcome::Retry) {
    TopicState& state = failing_[topic];
    ++state.failures;
    state.backoff = next_backoff(state.failures, state.backoff);
    state.next_try = now + state.backoff;
    size_t waiting_count = 0;
    {
      std::lock_guard<std::mutex> lock(queue_data_list_mutex);
      send_backlog.hold(topic, std::move(held), true);
      waiting_count = send_backlog.held_count();
    }
    console_line("[mqproducerThread] topic " + topic + ": send failed (attempt " + std::to_string(state.failures) +
                 "), next attempt in " + std::to_string(state.backoff.count() / 1000) + " s, " +
                 std::to_string(waiting_count) + " message(s) waiting\n");
    return outcome;
  }
  if (f != failing_.end()) {
    // A dropped message says nothing about the topic; only a send does.
    if (outcome == SendOutcome::Dropped) return outcome;
    console_line("[mqproducerThread] topic " + topic + ": sending again after " +
                 std::to_string(f->second.failures) + " failed attempt(s)\n");
    failing_.erase(f);
  }
  return outcome;
}

bool QueuePublisher::stale(const send_retry_item& held, Clock::time_point now) const {
  if (newest_only_.empty() || held.item.strTopic != newest_only_) return false;
  if (newest_sent_ && now - newest_sent_at_ < newest_min_gap_) return true;
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  return send_backlog.has_waiting(newest_only_);
}

void QueuePublisher::report_drops(Clock::time_point now) {
  if (drop_reported_ && now - last_drop_report_ < kDropReportInterval) return;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    dropped = send_backlog.take_dropped();
  }
  if (dropped == 0) return;
  drop_reported_ = true;
  last_drop_report_ = now;
  console_line("[mqproducerThread] send queue full (" + std::to_string(kSendBacklogLimit) +
               " bytes of messages): dropped the " + std::to_string(dropped) + " oldest message(s)\n");
  char buf[256];
  format_log_msg(buf, sizeof buf, "【WARN】前置发送队列已满,丢弃了最早的%llu条消息",
                 static_cast<unsigned long long>(dropped));
  log_warn("process", buf);
}

std::optional<QueuePublisher::Clock::time_point> QueuePublisher::next_due() const {
  std::optional<Clock::time_point> due;
  const auto earlier = [&due](Clock::time_point t) {
    if (!due || t < *due) due = t;
  };
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  for (const auto& [topic, state] : failing_) {
    if (send_backlog.has_held(topic)) earlier(state.next_try);
  }
  if (send_backlog.dropped() != 0) earlier(drop_reported_ ? last_drop_report_ + kDropReportInterval : Clock::now());
  return due;
}

bool QueuePublisher::pass(Clock::time_point now) {
  report_drops(now);
  if (INITFLAG.load() == 0) return false;
  send_retry_item held;
  std::string topic;
  if (!take_next(now, held, topic)) return false;
  if (stale(held, now)) {
    console_line("[mqproducerThread] topic " + topic + ": an older message passed over, a newer one is due");
    return true;
  }
  print_send_line("BEGIN my_queue_send no.", counter_, "\n");
  if (attempt(held, topic, now) == SendOutcome::Sent && held.item.strTopic == newest_only_) {
    newest_sent_ = true;
    newest_sent_at_ = now;
  }
  print_send_line("END   my_queue_send no.", counter_, "\n\n");
  ++counter_;
  return true;
}
