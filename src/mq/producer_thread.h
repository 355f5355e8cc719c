// The producer thread's work, one message per 10 ms pass: the oldest
// message whose topic takes messages is published outside the queue's lock,
// framed by a numbered BEGIN and END line.
//
// What happens to a message that could not be sent is send_retry.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/send_queue.h"
#include "mq/rocketmq_producer.h"

class QueuePublisher {
 public:
  using Clock = std::chrono::steady_clock;
  // Publishes one message to `topic`; `unique_key` as for sendMessageKeyed.
  using Sender = std::function<SendOutcome(queue_data_t& item, const std::string& topic, std::string& unique_key)>;
  // The topic a message's strTopic stands for.
  using Router = std::function<std::string(const std::string& strTopic)>;

  static constexpr std::chrono::seconds kDropReportInterval{60};
  // Messages of waiting topics moved from the queue to the retry list in
  // one pass, so a queue full of them does not hold up the other topics.
  static constexpr int kMovesPerPass = 100;

  QueuePublisher(Sender send, Router route) : send_(std::move(send)), route_(std::move(route)) {}

  // One pass: while INITFLAG is 0 nothing is taken. Otherwise a due message
  // of the retry list, else the oldest queued message of a topic that is not
  // waiting, is sent. Returns true when a message was sent or tried.
  bool pass(Clock::time_point now);

  // Messages whose strTopic is `strTopic` only say "alive now" (the
  // heartbeats): one is passed over unsent when a newer one already waits
  // behind it, or when it would follow the last one sent within `min_gap`.
  // So after an outage only the newest goes out, and never two in a burst.
  void send_newest_only(std::string strTopic, Clock::duration min_gap) {
    newest_only_ = std::move(strTopic);
    newest_min_gap_ = min_gap;
  }

  uint32_t counter() const { return counter_; }
  void set_counter(uint32_t counter) { counter_ = counter; }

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
