#include "mq/rocketmq_producer.h"

#include <exception>
#include <string>

#include <rocketmq/MQClientException.h>
#include <rocketmq/SendResult.h>

#include "core/config.h"
#include "core/console_sink.h"

namespace {

// Never assigned by the running program; kept so a shutdown path has one
// place to release a producer registered here.
rocketmq::RocketMQProducer* g_producer = nullptr;

void report_sent(const char* what, const std::string& topic, const rocketmq::SendResult& result) {
  std::string line = what;
  line += "Topic=" + topic + ", MsgID=" + result.getMsgId() +
          ", Status=" + std::to_string(static_cast<int>(result.getSendStatus())) + "\n";
  ConsoleOut() << line;
}

void report_error(const char* what, const std::string& text) {
  console_error(what + text + "\n");
}

}  // namespace

namespace rocketmq {

MQMessageQueue RoundRobinSelector::select(const std::vector<MQMessageQueue>& mqs, const MQMessage& /*msg*/,
                                          void* /*arg*/) {
  if (mqs.empty()) throw MQClientException("No available message queues", -1, __FILE__, __LINE__);
  // Atomic integer arithmetic wraps, so the index may turn negative after
  // 2^31 calls; the remainder is folded back into range.
  const int n = static_cast<int>(mqs.size());
  const int index = ((currentIndex_.fetch_add(1) % n) + n) % n;
  return mqs[static_cast<size_t>(index)];
}

RocketMQProducer::RocketMQProducer(const std::string& groupName, const std::string& nameServer)
    : producer_(groupName) {
  producer_.setNamesrvAddr(nameServer);
  producer_.setSessionCredentials(G_MQPRODUCER_ACCESSKEY, G_MQPRODUCER_SECRETKEY, "");
  try {
    producer_.start();
  } catch (const MQClientException& e) {
    report_error("[RocketMQProducer] 启动失败: ", e.what());
    throw;
  }
  console_line("[RocketMQProducer] Producer 已启动。\n");
}

RocketMQProducer::~RocketMQProducer() { shutdown(); }

void RocketMQProducer::shutdown() {
  if (shut_down_.exchange(true)) return;
  try {
    producer_.shutdown();
    console_line("[RocketMQProducer] Producer 已关闭。\n");
  } catch (const std::exception& e) {
    // Nothing may leave a destructor: any failure is reported alike.
    report_error("[RocketMQProducer] 关闭失败: ", e.what());
  }
}

void RocketMQProducer::sendMessage(const std::string& body, const std::string& topic, const std::string& tags,
                                   const std::string& keys) {
  std::string unique_key;
  std::string copy = body;
  sendMessageKeyed(copy, topic, tags, keys, unique_key);
}

SendOutcome RocketMQProducer::sendMessageKeyed(std::string& body, const std::string& topic,
                                               const std::string& tags, const std::string& keys,
                                               std::string& unique_key) {
  const std::string fault = message_fault(topic, body, static_cast<size_t>(producer_.getMaxMessageSize()));
  if (!fault.empty()) {
    report_error("[RocketMQProducer] 发送失败: ", fault);
    return SendOutcome::Dropped;
  }
  MQMessage msg(topic, tags, keys, std::string());
  msg.setBody(std::move(body));
  if (!unique_key.empty()) msg.setProperty(MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX, unique_key);
  SendOutcome outcome = SendOutcome::Retry;
  try {
    SendResult result = producer_.send(msg, false);
    report_sent("[RocketMQProducer] 消息发送成功. ", topic, result);
    outcome = SendOutcome::Sent;
  } catch (const MQClientException& e) {
    report_error("[RocketMQProducer] 发送失败: ", e.what());
    outcome = classify_send_error(e.GetError());
  } catch (const MQException& e) {
    // A broker's answer, with the broker's code.
    report_error("[RocketMQProducer] 异常: ", e.what());
    outcome = classify_send_error(e.GetError());
  } catch (const std::exception& e) {
    report_error("[RocketMQProducer] 异常: ", e.what());
  } catch (...) {
    report_error("[RocketMQProducer] 未知错误，消息发送失败。", "");
  }
  // The client gives the id while preparing the message; kept for the next
  // attempt of the same message.
  unique_key = msg.getProperty(MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX);
  // The client keeps the message's body as it was given (it compresses a
  // copy); the caller may need it for another attempt.
  if (outcome != SendOutcome::Sent) body = msg.getBody();
  return outcome;
}

void RocketMQProducer::sendMessageOrderly(const std::string& body, const std::string& topic,
                                          const std::string& tags, const std::string& keys) {
  try {
    MQMessage msg(topic, tags, keys, body);
    SendResult result = producer_.send(msg, &selector_, nullptr);
    report_sent("[RocketMQProducer] 顺序消息发送成功. ", topic, result);
  } catch (const MQClientException& e) {
    report_error("[RocketMQProducer] 顺序发送失败: ", e.what());
  } catch (const std::exception& e) {
    report_error("[RocketMQProducer] 异常: ", e.what());
  } catch (...) {
    report_error("[RocketMQProducer] 未知错误，顺序消息发送失败。", "");
  }
}

}  // namespace rocketmq

void InitializeProducer(rocketmq::RocketMQProducer*& producer) {
  if (producer != nullptr) return;
  try {
    // A constructor that throws frees its own memory.
    producer = new rocketmq::RocketMQProducer(G_ROCKETMQ_PRODUCER, G_MQPRODUCER_IPPORT);
  } catch (const std::exception& e) {
    producer = nullptr;
    report_error("[InitializeProducer] Failed to initialize producer: ", e.what());
    throw;
  }
}

SendOutcome rocketmq_producer_send(rocketmq::RocketMQProducer* producer, std::string& body,
                                   const std::string& topic, std::string* unique_key) {
  if (producer == nullptr) {
    console_error("[rocketmq_producer_send] producer 不可用，未初始化\n");
    return SendOutcome::Retry;
  }
  std::string local_key;
  return producer->sendMessageKeyed(body, topic, G_ROCKETMQ_TAG, G_ROCKETMQ_KEY,
                                    unique_key != nullptr ? *unique_key : local_key);
}

const std::string& route_topic(const std::string& strTopic, const SendTopics& topics) {
  if (strTopic == "HISDATA") return topics.cfg_His_tp;
  if (strTopic == "PLT") return topics.cfg_PLT_tp;
  if (strTopic == "PST") return topics.cfg_PST_tp;
  if (strTopic == "Alm") return topics.cfg_Alm_tp;
  if (strTopic == "RTDATA") return topics.cfg_Rt_tp;
  return strTopic;
}

const std::string& producer_topic(const std::string& strTopic) {
  // Copied once: the producer thread alone reads them, without a lock, so
  // later changes of the settings are deliberately not seen.
  static SendTopics cfg;
  static bool init = false;
  if (!init) {
    cfg.cfg_His_tp = TOPIC_STAT;
    cfg.cfg_PLT_tp = TOPIC_PLT;
    cfg.cfg_PST_tp = TOPIC_PST;
    cfg.cfg_Evt_tp = TOPIC_EVENT;
    cfg.cfg_Alm_tp = TOPIC_ALARM;
    cfg.cfg_Rt_tp = TOPIC_RTDATA;
    init = true;
  }
  return route_topic(strTopic, cfg);
}

void ShutdownAndDestroyProducer() {
  if (g_producer != nullptr) {
    delete g_producer;
    g_producer = nullptr;
  }
}
