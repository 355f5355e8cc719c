// Front's MQ threads: the consumer thread sets up the command consumer, then
// ends (commands arrive on the consumer's own threads from then on); the
// producer thread publishes the send queue.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "app/front.h"
#include "app/thread_slots.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "core/send_spool.h"
#include "mq/commands/subscriptions.h"
#include "mq/producer_thread.h"
#include "mq/replies.h"
#include "mq/rocketmq_producer.h"

namespace {
// One message per pass: at most 100 messages a second leave the process, so
// a burst is absorbed by the queue instead of flooding the broker.
constexpr auto kPassPause = std::chrono::milliseconds(10);
// Until the process is ready to send, queued messages wait; Front wakes the
// thread once it is, and this bounds the wait should that wake-up be missed.
constexpr auto kNotReadyWait = std::chrono::seconds(1);

// The end of an idle wait on `clock`'s monotonic time: the publisher's next
// due work, if any.
std::optional<std::uint64_t> idle_wait_end(const QueuePublisher& publisher, Clock& clock) {
  std::optional<std::uint64_t> end;
  const std::uint64_t now = clock.monotonic_ms();
  if (const auto due = publisher.next_due()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - QueuePublisher::now());
    end = now + static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0));
  }
  if (INITFLAG.load() == 0) {
    const std::uint64_t ready_check = now + static_cast<std::uint64_t>(kNotReadyWait.count() * 1000);
    if (!end || ready_check < *end) end = ready_check;
  }
  return end;
}
}  // namespace

void Front::ShutdownMQConsumer() { shutdown_command_consumer(m_mqConsumer); }

void Front::mqconsumerThread() {
  // The listener must outlive the consumer's shutdown; Front holds it.
  std::string refused;
  const ConsumerStart started = start_command_consumer(m_mqConsumer, m_listener, command_subscriptions(), &refused);
  if (started == ConsumerStart::kStarted) return;
  if (started == ConsumerStart::kThreadRefused) {
    // A process that publishes but never receives a command looks alive to
    // its supervisor and to the platform: it ends, as when the system
    // refuses one of Front's own threads, and is started again.
    end_after_failed_start("the command consumer cannot start its threads: " + refused);
  }
  std::lock_guard<std::mutex> lock(m_threadCheckMutex);
  m_needRestartConsumerThread = true;
}

void Front::mqproducerThread() {
  try {
    rocketmq::RocketMQProducer* producer = m_producer.load();
    InitializeProducer(producer);
    m_producer.store(producer);
    console_line("\n[mqproducerThread] is running ...... \n\n");
    // The publisher and its retry state live as long as the thread; items
    // held for retry stay in the backlog across a restart of the thread.
    QueuePublisher publisher(
        [producer](queue_data_t& item, const std::string& topic, std::string& unique_key) {
          return rocketmq_producer_send(producer, item.strText, topic, &unique_key);
        },
        [](const std::string& strTopic) { return producer_topic(strTopic); });
    publisher.send_newest_only(Heart_Beat_Topic, kHeartbeatMinGap);
    publisher.use_spool(process_send_spool());
    // One pass per 10 ms tick: the time a send takes counts towards the
    // pause, so the pace stays at 100 messages a second while sends are
    // quicker than that, instead of falling with every millisecond a send
    // takes. A pass that overruns its tick starts the next one at once.
    // A pass that finds nothing to send ends the ticking: the thread sleeps
    // until a message arrives, a back-off ends or the thread is cancelled.
    Clock& clock = process_clock();
    std::uint64_t next_pass = clock.monotonic_ms();
    while (!m_IsMQProducerCancel) {
      const bool sent = publisher.pass(QueuePublisher::now());
      next_pass += kPassPause.count();
      const std::uint64_t now = clock.monotonic_ms();
      if (next_pass < now) next_pass = now;
      clock.sleep_for(std::chrono::milliseconds(next_pass - now), &m_IsMQProducerCancel);
      if (sent) continue;
      wait_for_send_work(idle_wait_end(publisher, clock), m_IsMQProducerCancel, INITFLAG);
      next_pass = clock.monotonic_ms();
    }
    console_line("[mqproducerThread] 正常退出\n");
    return;
  } catch (const std::exception& e) {
    console_error(std::string("[mqproducerThread] std::exception: ") + e.what() + "\n");
  } catch (...) {
    console_error("[mqproducerThread] unknown exception\n");
  }
  std::lock_guard<std::mutex> lock(m_threadCheckMutex);
  m_needRestartProducerThread = true;
}
