// A self-contained consumer wrapper: subscribe topics with a callback each,
// start, and the callbacks are called one at a time (under one lock), unlike
// the command consumer of the main program, whose callbacks run in parallel.
// Credentials are the consumer settings of front.cfg.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rocketmq/DefaultMQPushConsumer.h>
#include <rocketmq/MQMessageListener.h>

#include "mq/subscriber_listener.h"

namespace rocketmq {

class RocketMQConsumer {
 public:
  RocketMQConsumer(const std::string& consumerGroup, const std::string& nameServer);
  // Shuts the consumer down (ignoring failures) before anything it calls
  // goes away.
  ~RocketMQConsumer();
  RocketMQConsumer(const RocketMQConsumer&) = delete;
  RocketMQConsumer& operator=(const RocketMQConsumer&) = delete;

  // Subscribes `topic` with the expression `tag` and routes the messages of
  // the topic whose tag the expression takes to `callback` (as the command
  // consumer routes, mq/subscriber_listener.h); a second call with the same
  // pair replaces the callback.
  void subscribe(const std::string& topic, const std::string& tag, MessageCallback callback);
  // Throws MQClientException when the start fails.
  void start();
  // A failed shutdown is reported, not thrown.
  void shutdown();

  class InternalListener : public MessageListenerConcurrently {
   public:
    explicit InternalListener(RocketMQConsumer* parent) : parent_(parent) {}
    ~InternalListener() override = default;
    ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override;

   private:
    RocketMQConsumer* parent_;
  };

 private:
  DefaultMQPushConsumer consumer_;
  std::mutex callbackMutex_;
  std::map<std::string, MessageCallback> callbackMap_;
  std::unique_ptr<InternalListener> listener_;
};

}  // namespace rocketmq
