// Front's MQ threads: the consumer thread sets up the command consumer, then
// ends (commands arrive on the consumer's own threads from then on); the
// producer thread publishes the send queue.
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "app/front.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "mq/producer_thread.h"
#include "mq/replies.h"
#include "mq/rocketmq_producer.h"

namespace {
// One message per pass: at most 100 messages a second leave the process, so
// a burst is absorbed by the queue instead of flooding the broker.
constexpr auto kPassPause = std::chrono::milliseconds(10);
}  // namespace

void Front::ShutdownMQConsumer() { shutdown_command_consumer(m_mqConsumer); }

void Front::mqconsumerThread() {
  // The listener must outlive the consumer's shutdown; Front holds it.
  if (start_command_consumer(m_mqConsumer, m_listener)) return;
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
    // One pass per 10 ms tick: the time a send takes counts towards the
    // pause, so the pace stays at 100 messages a second while sends are
    // quicker than that, instead of falling with every millisecond a send
    // takes. A pass that overruns its tick starts the next one at once.
    auto next_pass = QueuePublisher::Clock::now();
    while (!m_IsMQProducerCancel) {
      publisher.pass(QueuePublisher::Clock::now());
      next_pass += kPassPause;
      const auto now = QueuePublisher::Clock::now();
      if (next_pass < now) next_pass = now;
      std::this_thread::sleep_until(next_pass);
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
