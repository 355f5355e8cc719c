// The consumer thread: sets up the push consumer and its subscriptions, then
// ends; commands arrive on the consumer's own threads from then on.
#include <exception>
#include <iostream>
#include <memory>

#include <rocketmq/ConsumeType.h>
#include <rocketmq/DefaultMQPushConsumer.h>
#include <rocketmq/MQClientException.h>

#include "app/config.h"
#include "app/front.h"
#include "app/startup.h"
#include "mq/command_subscriptions.h"
#include "mq/process_exit.h"
#include "mq/subscriber_listener.h"

void MQConsumerDeleter::operator()(rocketmq::DefaultMQPushConsumer* consumer) const { delete consumer; }

void Front::ShutdownMQConsumer() {
  set_consumer_shutdown_hook(nullptr);   // the hook names this consumer
  try {
    m_mqConsumer->shutdown();
  } catch (...) {
    std::cerr << "mq consumer shutdown error\n" << std::flush;
  }
  m_mqConsumer.reset();
}

void Front::mqconsumerThread() {
  try {
    const std::string group = consumer_group_name(subdir, g_front_seg_index);
    const std::vector<rocketmq::Subscription> subs = command_subscriptions();

    // A consumer left by an earlier, failed run is replaced as a whole.
    m_mqConsumer.reset(new rocketmq::DefaultMQPushConsumer(group));
    m_mqConsumer->setNamesrvAddr(G_MQCONSUMER_IPPORT);
    m_mqConsumer->setSessionCredentials(G_MQCONSUMER_ACCESSKEY, G_MQCONSUMER_SECRETKEY, G_MQCONSUMER_CHANNEL);
    m_mqConsumer->setInstanceName(consumer_instance_name(sGetMsTime()));
    m_mqConsumer->setConsumeFromWhere(rocketmq::CONSUME_FROM_LAST_OFFSET);

    for (const auto& sub : subs) {
      m_mqConsumer->subscribe(sub.topic, sub.tag);
      std::cout << ("[mqconsumerThread] 已订阅 Topic=\"" + sub.topic + "\", Tag=\"" + sub.tag + "\"\n")
                << std::flush;
    }

    // The listener must outlive the consumer's shutdown; Front holds it.
    m_listener = std::make_shared<rocketmq::SubscriberListener>(routing_map(subs));
    m_mqConsumer->registerMessageListener(m_listener.get());
    m_mqConsumer->start();
    // The "delete" process-control command ends the process only after the
    // consumer has committed its offsets, which its shutdown does.
    rocketmq::DefaultMQPushConsumer* consumer = m_mqConsumer.get();
    set_consumer_shutdown_hook([consumer] { consumer->shutdown(); });

    std::cout << "[mqconsumerThread] Consumer 已启动，等待消息...\n"
                 "[mqconsumerThread] Consumer 线程正在运行，等待消息到达...\n"
              << std::flush;
    return;
  } catch (const rocketmq::MQClientException& e) {
    std::cerr << (std::string("[mqconsumerThread] MQClientException: ") + e.what() + "\n") << std::flush;
  } catch (const std::exception& e) {
    std::cerr << (std::string("[mqconsumerThread] std::exception: ") + e.what() + "\n") << std::flush;
  } catch (...) {
    std::cerr << "[mqconsumerThread] Unknown exception\n" << std::flush;
  }
  std::lock_guard<std::mutex> lock(m_threadCheckMutex);
  m_needRestartConsumerThread = true;
}
