// The process's command consumer: built, subscribed and started in one call
// by the consumer thread, and shut down as a whole. The push consumer itself
// stays opaque to the caller, which only holds it.
#pragma once

#include <memory>

namespace rocketmq {
class DefaultMQPushConsumer;
class SubscriberListener;
}  // namespace rocketmq

// Destroys the push consumer; defined where the type is complete.
struct MQConsumerDeleter {
  void operator()(rocketmq::DefaultMQPushConsumer* consumer) const;
};

using CommandConsumer = std::unique_ptr<rocketmq::DefaultMQPushConsumer, MQConsumerDeleter>;

// Replaces `consumer` by a new push consumer of this process's group with the
// consumer settings of front.cfg and the command subscriptions, gives it a
// new `listener` (which must outlive the consumer's shutdown) and starts it.
// A failure is reported on standard error; false then.
bool start_command_consumer(CommandConsumer& consumer, std::shared_ptr<rocketmq::SubscriberListener>& listener);

// Shuts the consumer down and destroys it; a failed shutdown is reported.
void shutdown_command_consumer(CommandConsumer& consumer);
