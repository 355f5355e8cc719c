// Routing of received commands: each subscription names a topic, a tag
// expression and the callback of its command. A message goes to the
// subscription of its topic whose expression takes its tag: "*" (or an
// empty expression) every tag, "a||b" any of the tags it lists, otherwise
// the one tag it names — the same reading the consumer gives the broker, so
// what the broker delivers is what is routed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

namespace rocketmq {

using MessageCallback = std::function<ConsumeStatus(const MQMessageExt&)>;

struct Subscription {
  using CallbackT = std::function<ConsumeStatus(const MQMessageExt&)>;

  Subscription(std::string t, std::string g, CallbackT cb)
      : topic(std::move(t)), tag(std::move(g)), callback(std::move(cb)) {}

  std::string topic;   // the topic to subscribe
  std::string tag;     // subscription expression, and the tag of the routing key
  CallbackT callback;  // the command's callback
};

// topic + ":" + tag.
std::string routing_key(const std::string& topic, const std::string& tag);

// Routing key to callback; of subscriptions with equal keys the first wins.
std::map<std::string, Subscription::CallbackT> routing_map(const std::vector<Subscription>& subs);

// The entry of `map` (keyed by routing key) that takes a message of `topic`
// and `tag`: the first (in key order) of the topic whose expression names
// the tag, else the first of the topic that takes every tag; end() when
// none does.
std::map<std::string, MessageCallback>::const_iterator find_route(const std::map<std::string, MessageCallback>& map,
                                                                 const std::string& topic, const std::string& tag);

// The listener of the push consumer. Its map is fixed at construction and
// only read afterwards, so the consume threads call it without a lock and
// several commands may run at once.
class SubscriberListener : public MessageListenerConcurrently {
 public:
  explicit SubscriberListener(const std::map<std::string, Subscription::CallbackT>& cbMap);
  ~SubscriberListener() override = default;

  // Hands the messages to their callbacks in order. A callback that does not
  // return CONSUME_SUCCESS stops the batch with RECONSUME_LATER (the broker
  // delivers the whole batch again); a message no subscription takes is
  // reported on the console and at WARN in the process log, and counts as
  // consumed.
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override;

 private:
  const std::map<std::string, Subscription::CallbackT> callbackMap_;
};

}  // namespace rocketmq
