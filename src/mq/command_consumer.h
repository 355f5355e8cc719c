// The process's command consumer: built, subscribed and started in one call
// by the consumer thread, and shut down as a whole. The push consumer itself
// stays opaque to the caller, which only holds it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mq/subscriber_listener.h"

namespace rocketmq {
class DefaultMQPushConsumer;
}  // namespace rocketmq

// The consumer group of a process: its subdirectory name followed by its
// index ("cfg_3s_data" and 2 give "cfg_3s_data2"). Every process has its own
// group, so each receives every command of its topics.
std::string consumer_group_name(const std::string& subdir, int index);

// "inst_" + the wall-clock milliseconds with six decimals: a new client
// instance at every start of the consumer.
std::string consumer_instance_name(double epoch_ms);

// The expression each topic of `subs` is subscribed with: "*" when one of
// its subscriptions takes every tag, else their expressions joined by "||"
// (the client keeps one expression per topic, the last one given).
std::map<std::string, std::string> topic_expressions(const std::vector<rocketmq::Subscription>& subs);

// Destroys the push consumer; defined where the type is complete.
struct MQConsumerDeleter {
  void operator()(rocketmq::DefaultMQPushConsumer* consumer) const;
};

using CommandConsumer = std::unique_ptr<rocketmq::DefaultMQPushConsumer, MQConsumerDeleter>;

// How a start of the command consumer ended.
enum class ConsumerStart {
  kStarted,
  kFailed,          // reported; a later start may succeed
  kThreadRefused,   // the system refused one of the client's threads
};

// Replaces `consumer` by a new push consumer of this process's group with the
// consumer settings of front.cfg and the subscriptions `subs` (the command
// table, mq/commands/subscriptions.h), gives it a new `listener` (which must
// outlive the consumer's shutdown) and starts it. A failure is reported on
// standard error; a refused thread is not, its text goes to *refused for the
// caller to say (the process without its commands is of no use).
ConsumerStart start_command_consumer(CommandConsumer& consumer, std::shared_ptr<rocketmq::SubscriberListener>& listener,
                                     const std::vector<rocketmq::Subscription>& subs, std::string* refused);

// Shuts the consumer down and destroys it; a failed shutdown is reported.
void shutdown_command_consumer(CommandConsumer& consumer);
