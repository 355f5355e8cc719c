#include "mq/subscriber_listener.h"

#include <rocketmq/TagExpression.h>

#include "core/console_sink.h"
#include "log/log.h"

namespace rocketmq {

std::string routing_key(const std::string& topic, const std::string& tag) { return topic + ":" + tag; }

std::map<std::string, Subscription::CallbackT> routing_map(const std::vector<Subscription>& subs) {
  std::map<std::string, Subscription::CallbackT> map;
  for (const auto& sub : subs) map.emplace(routing_key(sub.topic, sub.tag), sub.callback);
  return map;
}

std::map<std::string, MessageCallback>::const_iterator find_route(const std::map<std::string, MessageCallback>& map,
                                                                 const std::string& topic, const std::string& tag) {
  // Topic names hold no ':', so the keys of one topic are those that start
  // with "topic:", next to each other in the map.
  const std::string prefix = topic + ":";
  auto every_tag = map.end();
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    const std::string expression = it->first.substr(prefix.size());
    if (tagExpressionTakesAll(expression)) {
      if (every_tag == map.end()) every_tag = it;
    } else if (tagExpressionTakes(expression, tag)) {
      // A subscription that names the tag goes before one that takes all.
      return it;
    }
  }
  return every_tag;
}

SubscriberListener::SubscriberListener(const std::map<std::string, Subscription::CallbackT>& cbMap)
    : callbackMap_(cbMap) {}

ConsumeStatus SubscriberListener::consumeMessage(const std::vector<MQMessageExt>& msgs) {
  for (const MQMessageExt& msg : msgs) {
    const std::string topic = msg.getTopic();
    const std::string tags = msg.getTags();
    auto it = find_route(callbackMap_, topic, tags);
    if (it != callbackMap_.end()) {
      if (it->second(msg) != CONSUME_SUCCESS) return RECONSUME_LATER;
      continue;
    }
    console_line("[SubscriberListener] No callback for topic=\"" + topic + "\", tag=\"" + tags +
                 "\". 默认丢弃并返回成功。\n");
    // The console is not kept for long; a command the platform sent with a
    // tag no subscription takes must be found in the process log.
    log_format(log_warn, "process", kLogTextBytes, "【WARN】前置收到的命令无订阅接收,已丢弃: topic=\"%s\", tag=\"%s\"",
               topic.c_str(), tags.c_str());
  }
  return CONSUME_SUCCESS;
}

}  // namespace rocketmq
