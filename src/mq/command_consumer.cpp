#include "mq/command_consumer.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <rocketmq/ConsumeType.h>
#include <rocketmq/DefaultMQPushConsumer.h>
#include <rocketmq/MQClientException.h>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "mq/subscriber_listener.h"

std::string consumer_group_name(const std::string& subdir, int index) { return subdir + std::to_string(index); }

std::string consumer_instance_name(double epoch_ms) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", epoch_ms);
  return std::string("inst_") + buf;
}

void MQConsumerDeleter::operator()(rocketmq::DefaultMQPushConsumer* consumer) const { delete consumer; }

void shutdown_command_consumer(CommandConsumer& consumer) {
  try {
    consumer->shutdown();
  } catch (...) {
    console_error("mq consumer shutdown error\n");
  }
  consumer.reset();
}

ConsumerStart start_command_consumer(CommandConsumer& consumer, std::shared_ptr<rocketmq::SubscriberListener>& listener,
                                     const std::vector<rocketmq::Subscription>& subs, std::string* refused) {
  try {
    const std::string group = consumer_group_name(subdir, g_front_seg_index);

    // A consumer left by an earlier, failed run is replaced as a whole.
    consumer.reset(new rocketmq::DefaultMQPushConsumer(group));
    consumer->setNamesrvAddr(G_MQCONSUMER_IPPORT);
    consumer->setSessionCredentials(G_MQCONSUMER_ACCESSKEY, G_MQCONSUMER_SECRETKEY, G_MQCONSUMER_CHANNEL);
    consumer->setInstanceName(consumer_instance_name(sGetMsTime()));
    consumer->setConsumeFromWhere(rocketmq::CONSUME_FROM_LAST_OFFSET);

    for (const auto& sub : subs) {
      consumer->subscribe(sub.topic, sub.tag);
      console_line("[mqconsumerThread] 已订阅 Topic=\"" + sub.topic + "\", Tag=\"" + sub.tag + "\"\n");
    }

    listener = std::make_shared<rocketmq::SubscriberListener>(routing_map(subs));
    consumer->registerMessageListener(listener.get());
    consumer->start();

    ConsoleOut() << "[mqconsumerThread] Consumer 已启动，等待消息...\n"
                    "[mqconsumerThread] Consumer 线程正在运行，等待消息到达...\n";
    return ConsumerStart::kStarted;
  } catch (const rocketmq::MQThreadRefusedException& e) {
    if (refused) *refused = e.what();
    return ConsumerStart::kThreadRefused;
  } catch (const rocketmq::MQClientException& e) {
    console_error(std::string("[mqconsumerThread] MQClientException: ") + e.what() + "\n");
  } catch (const std::exception& e) {
    console_error(std::string("[mqconsumerThread] std::exception: ") + e.what() + "\n");
  } catch (...) {
    console_error("[mqconsumerThread] Unknown exception\n");
  }
  return ConsumerStart::kFailed;
}
