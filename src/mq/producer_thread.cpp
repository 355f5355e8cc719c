// The producer thread: publishes the send queue.
#include "mq/producer_thread.h"

#include <algorithm>
#include <cstdio>
#include <vector>
#include <ctime>
#include <exception>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/spool_writer.h"
#include "log/log.h"
#include "mq/rocketmq_producer.h"

namespace {

// Prints one console line: what, the counter, the send stamp, then ending. pass() brackets each
// attempt with a BEGIN line and an END line that share one counter.
void print_send_line(const char* what, uint32_t counter, const char* ending) {
  std::string line = what;
  line += std::to_string(counter) + " >>>> " + format_send_stamp(process_clock().wall_now()) + ending;
  ConsoleOut() << line;
}

}  // namespace

// Process-wide counters: the number of topics in backoff, and the totals of sends and failed
// attempts. A change in g_try_now makes every failing topic due at once (see pass).
std::atomic<std::size_t> QueuePublisher::g_topics_failing{0};
std::atomic<std::uint64_t> QueuePublisher::g_sent_total{0};
std::atomic<std::uint64_t> QueuePublisher::g_failed_total{0};
std::atomic<std::uint64_t> QueuePublisher::g_try_now{0};

// Local time as YYYY-MM-DD HH:MM:SS, followed by a dot and three digits of milliseconds.
std::string format_send_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch());
  // floor keeps a time before the epoch in its lower second, so milli below stays between 0 and
  // 999.
  const std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(floor<seconds>(ms)).count());
  // Up to a hundred stamps a second share their second: the local-time
  // conversion is done once a second, not once a message.
  thread_local std::time_t cached_secs = -1;
  // 24 bytes hold the 19 characters strftime writes, plus its NUL.
  thread_local char cached[24];
  thread_local size_t cached_len = 0;
  if (secs != cached_secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cached_len = std::strftime(cached, sizeof(cached), "%Y-%m-%d %H:%M:%S", &tm);
    cached_secs = secs;
  }
  char frac[8];
  // For example, 12345 ms gives secs 12 and milli 345, printed as ".345".
  const auto milli = static_cast<int>(ms.count() - static_cast<long long>(secs) * 1000);
  std::snprintf(frac, sizeof(frac), ".%03d", milli);
  return std::string(cached, cached_len) + frac;
}

// A topic waits while it is in backoff or still has held messages. A new message for it must then
// join its held list instead of going first.
bool QueuePublisher::waiting(const std::string& topic) const {
  return failing_.count(topic) != 0 || send_backlog.has_held(topic);
}

bool QueuePublisher::take_next(Clock::time_point now, send_retry_item& out, std::string& topic) {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  // A copy of each held topic's front, taken under the lock. take_held then removes the message
  // that was chosen.
  const std::map<std::string, SendBacklog::HeldFront> fronts = send_backlog.held_fronts();
  // The oldest due message of the retry lists in `lane` (messages read back
  // from the spool are among them), if any.
  const auto take_due_held = [&](SendLane lane) {
    const std::string* due = nullptr;
    uint64_t due_seq = 0;
    for (const auto& [t, front] : fronts) {
      if (front.lane != lane) continue;
      auto f = failing_.find(t);
      if (f != failing_.end() && f->second.next_try > now) continue;
      // Among the due fronts of the lane, the lowest sequence number wins, so the oldest held
      // message across topics goes first. A topic whose next_try is still ahead is skipped.
      if (due == nullptr || front.seq < due_seq) {
        due = &t;
        due_seq = front.seq;
      }
    }
    if (due == nullptr) return false;
    topic = *due;
    return send_backlog.take_held(topic, out);
  };
  // Then a lane's queue; messages of a waiting topic join its retry list in
  // order, so a topic's messages never overtake one another.
  const auto take_queued = [&](SendLane lane) {
    // At most kMovesPerPass + 1 queued messages are looked at per call. A long run of messages for
    // waiting topics therefore cannot keep this loop, and the lock, busy for long.
    for (int moved = 0; moved <= kMovesPerPass; ++moved) {
      queue_data_t item;
      if (!send_backlog.take_queued(item, lane)) return false;
      std::string t = route_(item.strTopic);
      // A message gets its sequence number when it leaves the queue, so the order of held messages
      // follows the order of the queue.
      send_retry_item held{std::move(item), {}, send_backlog.next_seq(), lane, {}};
      if (!waiting(t)) {
        out = std::move(held);
        topic = std::move(t);
        return true;
      }
      send_backlog.hold(t, std::move(held), false);
    }
    return false;
  };
  // Data first; diagnostics only when no data waits to go; test traffic last.
  for (SendLane lane : {SendLane::data, SendLane::diagnostic, SendLane::test}) {
    if (take_due_held(lane) || take_queued(lane)) return true;
  }
  return false;
}

// The refs are taken under the queue lock and handed to the spool after the lock is released, so
// spool work is not done while queue_data_list_mutex is held.
void QueuePublisher::release_dropped_spool_refs() {
  std::vector<SpoolRef> refs;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    refs = send_backlog.take_dropped_spool_refs();
  }
  // Without a spool the refs are still taken, which empties the backlog's list.
  if (spool_ == nullptr) return;
  for (const SpoolRef& ref : refs) spool_->done(ref);
}

void QueuePublisher::feed_from_spool() {
  if (spool_ == nullptr) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(queue_data_list_mutex);
      // Reads back from the spool only while fewer than kSpooledInMemory spooled messages are held
      // in memory; the rest stay in the spool for later passes.
      if (send_backlog.spooled_held() >= kSpooledInMemory) return;
    }
    queue_data_t item;
    SpoolRef ref;
    if (!spool_->next(item, ref)) return;
    const std::string topic = route_(item.strTopic);
    // Log records kept at a stop stay diagnostics: they go after the data.
    const SendLane lane = !G_LOG_TOPIC.empty() && item.strTopic == G_LOG_TOPIC ? SendLane::diagnostic : SendLane::data;
    // The lock is released while the spool is read and taken again to hold the message.
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.hold(topic, send_retry_item{std::move(item), {}, send_backlog.next_seq(), lane, ref}, false);
  }
}

SendOutcome QueuePublisher::attempt(send_retry_item& held, const std::string& topic, Clock::time_point now) {
  const SendOutcome outcome = send_(held.item, topic, held.unique_key);
  // A message read back from the spool is done with once it went, or once
  // it can never go.
  if (outcome != SendOutcome::Retry && spool_ != nullptr) spool_->done(held.spool);
  auto f = failing_.find(topic);
  if (outcome == SendOutcome::Retry) {
    g_failed_total.fetch_add(1, std::memory_order_relaxed);
    TopicState& state = failing_[topic];
    g_topics_failing.store(failing_.size(), std::memory_order_relaxed);
    ++state.failures;
    // next_backoff gets the failure count and the previous wait. next_try is now plus the new
    // wait, and take_due_held skips the topic until then.
    state.backoff = next_backoff(state.failures, state.backoff);
    state.next_try = now + state.backoff;
    size_t waiting_count = 0;
    {
      std::lock_guard<std::mutex> lock(queue_data_list_mutex);
      // The failed message is held again with its own seq, so it keeps its place by age in
      // take_due_held.
      send_backlog.hold(topic, std::move(held), true);
      waiting_count = send_backlog.held_count();
    }
    console_line("[mqproducerThread] topic " + topic + ": send failed (attempt " + std::to_string(state.failures) +
                 "), next attempt in " + std::to_string(state.backoff.count() / 1000) + " s, " +
                 std::to_string(waiting_count) + " message(s) waiting\n");
    return outcome;
  }
  // A send to a topic in backoff ends its failure state, and the next failure starts the count
  // again from one.
  if (f != failing_.end()) {
    // A dropped message says nothing about the topic; only a send does.
    if (outcome == SendOutcome::Dropped) return outcome;
    console_line("[mqproducerThread] topic " + topic + ": sending again after " +
                 std::to_string(f->second.failures) + " failed attempt(s)\n");
    failing_.erase(f);
    g_topics_failing.store(failing_.size(), std::memory_order_relaxed);
  }
  return outcome;
}

// Only the newest_only_ topic can be stale. The message taken is not sent if it comes within
// newest_min_gap_ of that topic's last send, or while newer messages of the topic still wait.
bool QueuePublisher::stale(const send_retry_item& held, Clock::time_point now) const {
  if (newest_only_.empty() || held.item.strTopic != newest_only_) return false;
  if (newest_sent_ && now - newest_sent_at_ < newest_min_gap_) return true;
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  return send_backlog.has_waiting(newest_only_);
}

void QueuePublisher::report_drops(Clock::time_point now) {
  // At most one report per kDropReportInterval after the first. Drop counts keep building in the
  // backlog until then.
  if (drop_reported_ && now - last_drop_report_ < kDropReportInterval) return;
  uint64_t diagnostics = 0, tests = 0;
  size_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    // Data drops are added to the shared lost-message count and read back from it below, so the
    // report uses that count rather than the backlog's own number.
    count_data_messages_lost(send_backlog.take_dropped(SendLane::data));
    diagnostics = send_backlog.take_dropped(SendLane::diagnostic);
    tests = send_backlog.take_dropped(SendLane::test);
    limit = send_backlog.limit(SendLane::data);
  }
  const uint64_t dropped = take_data_messages_lost_unreported();
  // With nothing dropped, no line is printed and the interval is not restarted.
  if (dropped + diagnostics + tests == 0) return;
  drop_reported_ = true;
  last_drop_report_ = now;
  if (dropped != 0) {
    const std::string spool_error = spool_writer_last_error();
    std::string why = "the send queue is full (" + std::to_string(limit) + " bytes of messages)";
    if (!spool_error.empty()) why += " and the send spool cannot take them: " + spool_error;
    console_line("[mqproducerThread] " + why + ": dropped the " + std::to_string(dropped) +
                 " oldest data message(s)\n");
    char buf[512];
    format_log_msg(buf, sizeof buf, "【WARN】前置发送队列已满且发送暂存无法保存,丢弃了最早的%llu条数据消息:%s",
                   static_cast<unsigned long long>(dropped), spool_error.c_str());
    log_warn("process", buf);
  }
  // Not logged: a log record about dropped log records would only feed the
  // lane that is full.
  if (diagnostics != 0) {
    console_line("[mqproducerThread] log records waiting passed " + std::to_string(kDiagnosticBacklogLimit) +
                 " bytes: dropped the " + std::to_string(diagnostics) + " oldest log record(s)\n");
  }
  if (tests != 0) {
    console_line("[mqproducerThread] test messages waiting passed " + std::to_string(kTestBacklogLimit) +
                 " bytes: dropped the " + std::to_string(tests) + " oldest test message(s)\n");
  }
}

// The earliest time the thread must act: the next_try of each failing topic that still holds
// messages, and the time a pending drop report may be given. Returns nullopt when neither applies.
std::optional<QueuePublisher::Clock::time_point> QueuePublisher::next_due() const {
  std::optional<Clock::time_point> due;
  const auto earlier = [&due](Clock::time_point t) {
    if (!due || t < *due) due = t;
  };
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  for (const auto& [topic, state] : failing_) {
    if (send_backlog.has_held(topic)) earlier(state.next_try);
  }
  const bool drops = send_backlog.dropped(SendLane::data) + send_backlog.dropped(SendLane::diagnostic) +
                         send_backlog.dropped(SendLane::test) + data_messages_lost_unreported() != 0;
  // A first report is due at once; a later one is due one interval after the last.
  if (drops) earlier(drop_reported_ ? last_drop_report_ + kDropReportInterval : now());
  return due;
}

bool QueuePublisher::pass(Clock::time_point now) {
  report_drops(now);
  // Drops are reported even while INITFLAG is 0, but nothing is sent until it is set.
  if (INITFLAG.load() == 0) return false;
  release_dropped_spool_refs();
  feed_from_spool();
  // A change in g_try_now since the last pass makes every failing topic due now. Failure counts
  // and backoffs are left as they are.
  if (const std::uint64_t asked = g_try_now.load(std::memory_order_relaxed); asked != try_now_seen_) {
    try_now_seen_ = asked;
    for (auto& [t, state] : failing_) state.next_try = now;
  }
  send_retry_item held;
  std::string topic;
  if (!take_next(now, held, topic)) return false;
  // A stale message is consumed without a send, and true still tells the caller that a message was
  // handled.
  if (stale(held, now)) {
    console_line("[mqproducerThread] topic " + topic + ": an older message passed over, a newer one is due");
    return true;
  }
  print_send_line("BEGIN my_queue_send no.", counter_, "\n");
  const SendOutcome outcome = attempt(held, topic, now);
  if (outcome == SendOutcome::Sent) g_sent_total.fetch_add(1, std::memory_order_relaxed);
  // The gap for newest_only_ counts from its last successful send only.
  if (outcome == SendOutcome::Sent && held.item.strTopic == newest_only_) {
    newest_sent_ = true;
    newest_sent_at_ = now;
  }
  print_send_line("END   my_queue_send no.", counter_, "\n\n");
  ++counter_;
  return true;
}
