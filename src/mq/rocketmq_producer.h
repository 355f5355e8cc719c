// Publishing to the broker: the process's producer wrapper, its queue
// selector for orderly sends, and the functions that send one queue item.
//
// Every published message carries the tags of "Queue.QUEUE_TAG" and the keys
// of "Queue.QUEUE_KEY", whatever its topic. A send reports its outcome
// (send_retry.h says what becomes of a message that was not sent).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <rocketmq/DefaultMQProducer.h>
#include <rocketmq/MQMessage.h>
#include <rocketmq/MQMessageQueue.h>
#include <rocketmq/MessageQueueSelector.h>

#include "mq/send_retry.h"

namespace rocketmq {

// Hands out the queues of a topic in turn: 0, 1, 2, 0, ... Safe to call from
// several threads at once; each call gets its own position.
class RoundRobinSelector : public MessageQueueSelector {
 public:
  ~RoundRobinSelector() override = default;
  // Throws MQClientException("No available message queues", -1) when `mqs`
  // is empty. `msg` and `arg` play no part.
  MQMessageQueue select(const std::vector<MQMessageQueue>& mqs, const MQMessage& msg, void* arg) override;

 private:
  std::atomic<int> currentIndex_{0};
};

// The started library producer of this process, with the producer
// credentials of front.cfg. Not shared between threads, except shutdown().
class RocketMQProducer {
 public:
  // Creates and starts the producer; throws MQClientException when the start
  // fails (after saying so on standard error).
  RocketMQProducer(const std::string& groupName, const std::string& nameServer);
  // Shuts the producer down; a failed shutdown is reported, not thrown.
  ~RocketMQProducer();
  // Shuts the library producer down now, from any thread (the orderly
  // stop): a send in progress fails once the client has told the brokers
  // it leaves, and later sends fail at once. A failure is reported, not
  // thrown; the destructor does nothing more afterwards.
  void shutdown();
  RocketMQProducer(const RocketMQProducer&) = delete;
  RocketMQProducer& operator=(const RocketMQProducer&) = delete;

  // One synchronous send; the outcome is printed, nothing is thrown.
  void sendMessage(const std::string& body, const std::string& topic, const std::string& tags,
                   const std::string& keys);
  // The same, keeping the message's unique id across attempts: an empty
  // `unique_key` receives the id given to this message, a non-empty one is
  // reused. Returns what became of the message. `body` is moved into the
  // message rather than copied (a statistics body is tens of KB): a sent
  // message leaves it empty, any other outcome gives it back as it was.
  SendOutcome sendMessageKeyed(std::string& body, const std::string& topic, const std::string& tags,
                               const std::string& keys, std::string& unique_key);
  // The same through the round-robin selector.
  void sendMessageOrderly(const std::string& body, const std::string& topic, const std::string& tags,
                          const std::string& keys);

 private:
  DefaultMQProducer producer_;
  RoundRobinSelector selector_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace rocketmq

// Creates the process's producer into `producer` unless it is already set.
// A failed start leaves `producer` null and throws the exception on.
void InitializeProducer(rocketmq::RocketMQProducer*& producer);

// Sends `body` to `topic` with the configured tags and keys; with a null
// producer nothing is sent and the fact reported on standard error (the
// outcome is then Retry: the message is not at fault). `body` as for
// sendMessageKeyed: left empty once sent.
SendOutcome rocketmq_producer_send(rocketmq::RocketMQProducer* producer, std::string& body,
                                   const std::string& topic, std::string* unique_key = nullptr);

// The topics the send keywords stand for, copied from the settings.
struct SendTopics {
  std::string cfg_His_tp;  // "HISDATA": statistics
  std::string cfg_PLT_tp;  // "PLT"
  std::string cfg_PST_tp;  // "PST"
  std::string cfg_Evt_tp;  // selected by no keyword
  std::string cfg_Alm_tp;  // "Alm": alarms
  std::string cfg_Rt_tp;   // "RTDATA": real-time data
};

// The topic an item with `strTopic` goes to: the configured topic of an
// exact, case-sensitive keyword, otherwise `strTopic` itself.
const std::string& route_topic(const std::string& strTopic, const SendTopics& topics);

// The topic a queue item goes to, with the topic settings copied at the
// first call and kept for the life of the process; producer thread only.
const std::string& producer_topic(const std::string& strTopic);

// Deletes the producer registered at file level, if any.
void ShutdownAndDestroyProducer();
