#include "mq/subscriber_listener.h"

#include "core/console_sink.h"

namespace rocketmq {

std::string routing_key(const std::string& topic, const std::string& tag) { return topic + ":" + tag; }

std::map<std::string, Subscription::CallbackT> routing_map(const std::vector<Subscription>& subs) {
  std::map<std::string, Subscription::CallbackT> map;
  for (const auto& sub : subs) map.emplace(routing_key(sub.topic, sub.tag), sub.callback);
  return map;
}

SubscriberListener::SubscriberListener(const std::map<std::string, Subscription::CallbackT>& cbMap)
    : callbackMap_(cbMap) {}

ConsumeStatus SubscriberListener::consumeMessage(const std::vector<MQMessageExt>& msgs) {
  for (const MQMessageExt& msg : msgs) {
    const std::string topic = msg.getTopic();
    const std::string tags = msg.getTags();
    auto it = callbackMap_.find(routing_key(topic, tags));
    if (it != callbackMap_.end()) {
      if (it->second(msg) != CONSUME_SUCCESS) return RECONSUME_LATER;
      continue;
    }
    console_line("[SubscriberListener] No callback for topic=\"" + topic + "\", tag=\"" + tags +
                 "\". 默认丢弃并返回成功。\n");
  }
  return CONSUME_SUCCESS;
}

}  // namespace rocketmq
