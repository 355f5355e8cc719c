#include "mq/rocketmq_consumer.h"

#include <iostream>

#include <rocketmq/MQClientException.h>

#include "core/config.h"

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
  listener_.reset();
  std::cout << "[RocketMQConsumer] Consumer 销毁完毕。\n" << std::flush;
}

void RocketMQConsumer::subscribe(const std::string& topic, const std::string& tag, MessageCallback callback) {
  consumer_.subscribe(topic, tag);
  std::cout << ("[RocketMQConsumer] 已订阅 Topic: " + topic + ", Tag 表达式: " + tag + "\n") << std::flush;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callbackMap_[routing_key(topic, tag)] = std::move(callback);
}

void RocketMQConsumer::start() {
  consumer_.registerMessageListener(listener_.get());
  try {
    consumer_.start();
  } catch (const MQClientException& e) {
    std::cerr << (std::string("[RocketMQConsumer] 启动失败: ") + e.what() + "\n") << std::flush;
    throw;
  }
  std::cout << "[RocketMQConsumer] Consumer 已启动，等待消息...\n" << std::flush;
}

void RocketMQConsumer::shutdown() {
  try {
    consumer_.shutdown();
    std::cout << "[RocketMQConsumer] Consumer 已关闭。\n" << std::flush;
  } catch (const MQClientException& e) {
    std::cerr << (std::string("[RocketMQConsumer] 关闭失败: ") + e.what() + "\n") << std::flush;
  }
}

ConsumeStatus RocketMQConsumer::InternalListener::consumeMessage(const std::vector<MQMessageExt>& msgs) {
  for (const MQMessageExt& msg : msgs) {
    const std::string topic = msg.getTopic();
    const std::string tags = msg.getTags();
    std::lock_guard<std::mutex> lock(parent_->callbackMutex_);
    auto it = parent_->callbackMap_.find(routing_key(topic, tags));
    if (it != parent_->callbackMap_.end()) {
      if (it->second(msg) != CONSUME_SUCCESS) return RECONSUME_LATER;
      continue;
    }
    std::cout << ("[RocketMQConsumer] No callback registered for topic=" + topic + ", tags=" + tags +
                  ". 消息将视为已消费。\n")
              << std::flush;
  }
  return CONSUME_SUCCESS;
}

}  // namespace rocketmq
