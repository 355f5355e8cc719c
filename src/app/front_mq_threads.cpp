// Front's MQ threads: the consumer thread sets up the command consumer, then
// ends (commands arrive on the consumer's own threads from then on); the
// producer thread publishes the send queue.
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "app/front.h"
#include "mq/producer_thread.h"
#include "mq/rocketmq_producer.h"

namespace {
// One item per pass: at most 100 messages a second leave the process, so a
// burst is absorbed by the queue instead of flooding the broker.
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
    InitializeProducer(m_producer);
    std::cout << "\n[mqproducerThread] is running ...... \n\n" << std::flush;
    uint32_t counter = 0;
    const auto send = [this](queue_data_t& item) { my_rocketmq_send(item, m_producer); };
    while (!m_IsMQProducerCancel) {
      publish_next_queued(counter, send);
      std::this_thread::sleep_for(kPassPause);
    }
    std::cout << "[mqproducerThread] 正常退出\n" << std::flush;
    return;
  } catch (const std::exception& e) {
    std::cerr << (std::string("[mqproducerThread] std::exception: ") + e.what() + "\n") << std::flush;
  } catch (...) {
    std::cerr << "[mqproducerThread] unknown exception\n" << std::flush;
  }
  std::lock_guard<std::mutex> lock(m_threadCheckMutex);
  m_needRestartProducerThread = true;
}
