/*
 * Wraps a push consumer that sends each received message to the callback registered for its topic
 * and tag. The constructor sets the name server and credentials and creates the listener.
 * subscribe subscribes with the library and stores the callback under routing_key. start registers
 * the listener and then starts the consumer. consumeMessage looks each message up with find_route
 * under callbackMutex_, so callbackMap_ is shared with subscribe.
 */
#include "mq/rocketmq_consumer.h"

#include <rocketmq/MQClientException.h>

#include "core/config.h"
#include "core/console_sink.h"

namespace rocketmq {

RocketMQConsumer::RocketMQConsumer(const std::string& consumerGroup, const std::string& nameServer)
    : consumer_(consumerGroup) {
  consumer_.setNamesrvAddr(nameServer);
  consumer_.setSessionCredentials(G_MQCONSUMER_ACCESSKEY, G_MQCONSUMER_SECRETKEY, G_MQCONSUMER_CHANNEL);
  listener_ = std::make_unique<InternalListener>(this);
}

RocketMQConsumer::~RocketMQConsumer() {
  try {
    consumer_.shutdown();
  } catch (...) {
    // Nothing can be done about it here; the consumer is destroyed anyway.
  }
  // The listener is freed only after shutdown, so no delivery still in progress can reach a freed
  // listener.
  listener_.reset();
  console_line("[RocketMQConsumer] Consumer 销毁完毕。\n");
}

void RocketMQConsumer::subscribe(const std::string& topic, const std::string& tag, MessageCallback callback) {
  consumer_.subscribe(topic, tag);
  console_line("[RocketMQConsumer] 已订阅 Topic: " + topic + ", Tag 表达式: " + tag + "\n");
  // The lock guards only the map: the library subscription happens before it, unlocked.
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callbackMap_[routing_key(topic, tag)] = std::move(callback);
}

void RocketMQConsumer::start() {
  // The listener has to be registered before start, so that deliveries from the start on reach it.
  consumer_.registerMessageListener(listener_.get());
  try {
    consumer_.start();
  } catch (const MQClientException& e) {
    console_error(std::string("[RocketMQConsumer] 启动失败: ") + e.what() + "\n");
    throw;
  }
  console_line("[RocketMQConsumer] Consumer 已启动，等待消息...\n");
}

void RocketMQConsumer::shutdown() {
  try {
    consumer_.shutdown();
    console_line("[RocketMQConsumer] Consumer 已关闭。\n");
  } catch (const MQClientException& e) {
    console_error(std::string("[RocketMQConsumer] 关闭失败: ") + e.what() + "\n");
  }
}

ConsumeStatus RocketMQConsumer::InternalListener::consumeMessage(const std::vector<MQMessageExt>& msgs) {
  for (const MQMessageExt& msg : msgs) {
    const std::string topic = msg.getTopic();
    const std::string tags = msg.getTags();
    // The lock is taken for each message and held while its callback runs, so callbacks never
    // overlap, even across batches.
    std::lock_guard<std::mutex> lock(parent_->callbackMutex_);
    auto it = find_route(parent_->callbackMap_, topic, tags);
    if (it != parent_->callbackMap_.end()) {
      // The first callback that fails ends the batch with RECONSUME_LATER; the messages after it
      // are not looked at.
      if (it->second(msg) != CONSUME_SUCCESS) return RECONSUME_LATER;
      continue;
    }
    console_line("[RocketMQConsumer] No callback registered for topic=" + topic + ", tags=" + tags +
                 ". 消息将视为已消费。\n");
  }
  return CONSUME_SUCCESS;
}

}  // namespace rocketmq
