// Synchronous producer.
//
// start() looks nothing up yet; the first send of a topic fetches its route
// from the name server, and the route of every used topic is refreshed every
// 30 s afterwards. A send picks the topic's writable master queues in turn and
// tries up to getRetryTimes() times, avoiding the broker of a failed attempt;
// each attempt waits at most getSendMsgTimeout() ms. Every failure is thrown as
// MQClientException with the reason.
#pragma once

#include <memory>
#include <string>

#include "rocketmq/MQClientException.h"
#include "rocketmq/MQMessage.h"
#include "rocketmq/MessageQueueSelector.h"
#include "rocketmq/SendResult.h"
#include "rocketmq/SessionCredentials.h"

namespace rocketmq {

class ProducerImpl;

class DefaultMQProducer {
 public:
  explicit DefaultMQProducer(const std::string& groupName);
  virtual ~DefaultMQProducer();
  DefaultMQProducer(const DefaultMQProducer&) = delete;
  DefaultMQProducer& operator=(const DefaultMQProducer&) = delete;

  // Also ignores SIGPIPE for the whole process. Throws MQClientException.
  void start();
  // Unregisters from the brokers and closes every connection. Idempotent.
  void shutdown();

  // bSelectActiveBroker is accepted for compatibility and has no effect.
  SendResult send(MQMessage& msg, bool bSelectActiveBroker = false);
  // Sends to the queue the selector picks; retried on the same queue.
  SendResult send(MQMessage& msg, MessageQueueSelector* selector, void* arg);

  // "host:port", several separated by ';'.
  void setNamesrvAddr(const std::string& addr);
  const std::string& getNamesrvAddr() const;
  void setSessionCredentials(const std::string& accessKey, const std::string& secretKey,
                             const std::string& accessChannel);
  const SessionCredentials& getSessionCredentials() const;
  void setGroupName(const std::string& groupName);
  const std::string& getGroupName() const;
  void setInstanceName(const std::string& instanceName);
  const std::string& getInstanceName() const;

  void setSendMsgTimeout(int ms);  // per attempt; default 3000
  int getSendMsgTimeout() const;
  void setRetryTimes(int times);  // attempts per send, 1..15; default 5
  int getRetryTimes() const;
  void setMaxMessageSize(int bytes);  // body limit; default 128 KiB
  int getMaxMessageSize() const;
  void setCompressMsgBodyOverHowmuch(int bytes);  // default 4096
  int getCompressMsgBodyOverHowmuch() const;
  void setCompressLevel(int level);  // libdeflate level 1..12; default 1
  int getCompressLevel() const;

 private:
  std::unique_ptr<ProducerImpl> impl_;
};

}  // namespace rocketmq
