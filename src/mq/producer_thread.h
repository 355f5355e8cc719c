// The producer thread's work, one message per 10 ms pass: the oldest
// message whose topic takes messages is published outside the queue's lock,
// framed by a numbered BEGIN and END line. Each pass first tops up the few
// spooled messages it holds in memory from the send spool (oldest first),
// reading outside the queue's lock; the spool writer (core/spool_writer.h)
// writes what a full queue moved to its overflow.
//
// What happens to a message that could not be sent is send_retry.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/send_queue.h"
#include "core/send_spool.h"
#include "mq/rocketmq_producer.h"

class QueuePublisher {
 public:
  using Clock = std::chrono::steady_clock;
  // Now, on the process clock's monotonic time (the same base as Clock's on
  // this system), so a test's clock moves the publisher too.
  static Clock::time_point now() {
    return Clock::time_point(std::chrono::milliseconds(process_clock().monotonic_ms()));
  }
  // Publishes one message to `topic`; `unique_key` as for sendMessageKeyed.
  using Sender = std::function<SendOutcome(queue_data_t& item, const std::string& topic, std::string& unique_key)>;
  // The topic a message's strTopic stands for.
  using Router = std::function<std::string(const std::string& strTopic)>;

  static constexpr std::chrono::seconds kDropReportInterval{60};
  // Messages of waiting topics moved from the queue to the retry list in
  // one pass, so a queue full of them does not hold up the other topics.
  static constexpr int kMovesPerPass = 100;
  // Spooled messages held in memory at most: read from the spool as they
  // go, never the spool as a whole.
  static constexpr std::size_t kSpooledInMemory = 256;

  QueuePublisher(Sender send, Router route) : send_(std::move(send)), route_(std::move(route)) {}

  // One pass: while INITFLAG is 0 nothing is taken. Otherwise, lane by lane
  // (data, then diagnostics, then tests), a due message of the retry lists,
  // else the oldest queued message of a topic that is not waiting, is sent.
  // Returns true when a message was sent or tried.
  bool pass(Clock::time_point now);

  // Messages whose strTopic is `strTopic` only say "alive now" (the
  // heartbeats): one is passed over unsent when a newer one already waits
  // behind it, or when it would follow the last one sent within `min_gap`.
  // So after an outage only the newest goes out, and never two in a burst.
  void send_newest_only(std::string strTopic, Clock::duration min_gap) {
    newest_only_ = std::move(strTopic);
    newest_min_gap_ = min_gap;
  }

  // The time a pass next has something to do without a new message: the
  // earliest end of a back-off that holds messages, or the next drop report
  // while drops wait to be reported. None when only a new message brings work.
  std::optional<Clock::time_point> next_due() const;

  uint32_t counter() const { return counter_; }
  void set_counter(uint32_t counter) { counter_ = counter; }

  // The spool this publisher sends first and marks done what went; none by
  // default.
  void use_spool(SendSpool* spool) { spool_ = spool; }

  // How many topics are waiting out a back-off now (any publisher): the
  // stop uses it to tell a broker that answers from one that does not.
  static std::size_t topics_failing() { return g_topics_failing.load(std::memory_order_relaxed); }
  // Messages published since the process started (any publisher).
  static std::uint64_t sent_total() { return g_sent_total.load(std::memory_order_relaxed); }
  // Send attempts that failed since the process started (any publisher).
  static std::uint64_t failed_total() { return g_failed_total.load(std::memory_order_relaxed); }
  // Ends every topic's back-off at the next pass, so each is tried at once:
  // the stop asks it, to learn whether the broker takes messages now rather
  // than when a back-off of up to kLongestBackoff ends. Wake the producer
  // after it (wake_send_queue).
  static void try_waiting_topics_now() { g_try_now.fetch_add(1, std::memory_order_relaxed); }

 private:
  // True while `topic` waits for its next attempt or has messages in line;
  // under queue_data_list_mutex.
  bool waiting(const std::string& topic) const;

  struct TopicState {
    int failures = 0;
    std::chrono::milliseconds backoff{0};
    Clock::time_point next_try{};
  };

  bool take_next(Clock::time_point now, send_retry_item& out, std::string& topic);
  SendOutcome attempt(send_retry_item& held, const std::string& topic, Clock::time_point now);
  // True when `held` is a stale message of the newest-only topic.
  bool stale(const send_retry_item& held, Clock::time_point now) const;
  void report_drops(Clock::time_point now);
  // Marks done the spooled messages the backlog let go (a cleared lane).
  void release_dropped_spool_refs();
  // Reads spooled messages into the retry lists, up to kSpooledInMemory.
  void feed_from_spool();

  static std::atomic<std::size_t> g_topics_failing;
  static std::atomic<std::uint64_t> g_sent_total;
  static std::atomic<std::uint64_t> g_failed_total;
  static std::atomic<std::uint64_t> g_try_now;
  std::uint64_t try_now_seen_ = 0;
  SendSpool* spool_ = nullptr;

  Sender send_;
  Router route_;
  uint32_t counter_ = 0;
  std::map<std::string, TopicState> failing_;
  Clock::time_point last_drop_report_{};
  bool drop_reported_ = false;
  std::string newest_only_;
  Clock::duration newest_min_gap_{};
  bool newest_sent_ = false;
  Clock::time_point newest_sent_at_{};
};

// "YYYY-mm-dd HH:MM:SS.mmm" in local time, the stamp of the BEGIN/END lines.
std::string format_send_stamp(std::chrono::system_clock::time_point when);
