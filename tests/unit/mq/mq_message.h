// A broker message as the consumer hands it to a listener.
#pragma once

#include <string>

#include <rocketmq/MQMessageExt.h>

inline rocketmq::MQMessageExt mq_message(const std::string& topic, const std::string& tag, const std::string& body) {
  rocketmq::MQMessageExt m;
  m.setTopic(topic);
  m.setTags(tag);
  m.setBody(body);
  return m;
}
