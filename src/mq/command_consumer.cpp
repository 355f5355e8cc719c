#include "mq/command_consumer.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <rocketmq/ConsumeType.h>
#include <rocketmq/DefaultMQPushConsumer.h>
#include <rocketmq/MQClientException.h>

#include "core/config.h"
#include "core/process_globals.h"
#include "mq/command_subscriptions.h"
#include "mq/process_exit.h"
#include "mq/subscriber_listener.h"

void MQConsumerDeleter::operator()(rocketmq::DefaultMQPushConsumer* consumer) const { delete consumer; }

void shutdown_command_consumer(CommandConsumer& consumer) {
  set_consumer_shutdown_hook(nullptr);   // the hook names this consumer
  try {
    consumer->shutdown();
  } catch (...) {
    std::cerr << "mq consumer shutdown error\n" << std::flush;
  }
  consumer.reset();
}

bool start_command_consumer(CommandConsumer& consumer, std::shared_ptr<rocketmq::SubscriberListener>& listener) {
  try {
    const std::string group = consumer_group_name(subdir, g_front_seg_index);
    const std::vector<rocketmq::Subscription> subs = command_subscriptions();

    // A consumer left by an earlier, failed run is replaced as a whole.
    consumer.reset(new rocketmq::DefaultMQPushConsumer(group));
    consumer->setNamesrvAddr(G_MQCONSUMER_IPPORT);
    consumer->setSessionCredentials(G_MQCONSUMER_ACCESSKEY, G_MQCONSUMER_SECRETKEY, G_MQCONSUMER_CHANNEL);
    consumer->setInstanceName(consumer_instance_name(sGetMsTime()));
    consumer->setConsumeFromWhere(rocketmq::CONSUME_FROM_LAST_OFFSET);

    for (const auto& sub : subs) {
      consumer->subscribe(sub.topic, sub.tag);
      std::cout << ("[mqconsumerThread] 已订阅 Topic=\"" + sub.topic + "\", Tag=\"" + sub.tag + "\"\n")
                << std::flush;
    }

    listener = std::make_shared<rocketmq::SubscriberListener>(routing_map(subs));
    consumer->registerMessageListener(listener.get());
    consumer->start();
    // The "delete" process-control command ends the process only after the
    // consumer has committed its offsets, which its shutdown does.
    rocketmq::DefaultMQPushConsumer* started = consumer.get();
    set_consumer_shutdown_hook([started] { started->shutdown(); });

    std::cout << "[mqconsumerThread] Consumer 已启动，等待消息...\n"
                 "[mqconsumerThread] Consumer 线程正在运行，等待消息到达...\n"
              << std::flush;
    return true;
  } catch (const rocketmq::MQClientException& e) {
    std::cerr << (std::string("[mqconsumerThread] MQClientException: ") + e.what() + "\n") << std::flush;
  } catch (const std::exception& e) {
    std::cerr << (std::string("[mqconsumerThread] std::exception: ") + e.what() + "\n") << std::flush;
  } catch (...) {
    std::cerr << "[mqconsumerThread] Unknown exception\n" << std::flush;
  }
  return false;
}
