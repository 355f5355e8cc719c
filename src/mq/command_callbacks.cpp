#include "mq/command_callbacks.h"

#include <iostream>

#include "core/config.h"
#include "core/process_globals.h"
#include "log/log.h"

using rocketmq::ConsumeStatus;
using rocketmq::CONSUME_SUCCESS;
using rocketmq::RECONSUME_LATER;

bool command_ready() { return INITFLAG.load() == 1; }

bool take_command_body(const rocketmq::MQMessageExt& msg, std::string& body, std::string& keys) {
  body = msg.getBody();
  keys = msg.getKeys();
  if (body.empty()) {
    std::cerr << "Message body is NULL or empty.\n" << std::flush;
    return false;
  }
  return true;
}

void print_command_received(const char* label, const std::string& body, const std::string& keys) {
  std::string text = label;
  text += body + "\n";
  text += "Message Key: " + (keys.empty() ? std::string("N/A") : keys) + "\n";
  std::cout << text << std::flush;
}

namespace {

// Body check and label of a command that prints nothing before its label;
// false when the message is to be delivered again.
bool common_steps(const rocketmq::MQMessageExt& msg, const char* label, std::string& body) {
  std::string keys;
  if (!take_command_body(msg, body, keys)) return false;
  print_command_received(label, body, keys);
  return true;
}

}  // namespace

ConsumeStatus myMessageCallbackrtdata(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  std::string keys;
  if (!take_command_body(msg, body, keys)) return RECONSUME_LATER;
  char buf[256];
  format_log_msg(buf, sizeof(buf), "【NORMAL】前置消费topic:%s_%s的实时触发消息", FRONT_INST.c_str(),
                 G_MQCONSUMER_TOPIC_RT.c_str());
  log_info("process", buf);
  print_command_received("rtdata Callback received message: ", body, keys);
  return CONSUME_SUCCESS;
}

ConsumeStatus myMessageCallbackupdate(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  if (!common_steps(msg, "ledger update Callback received message: ", body)) return RECONSUME_LATER;
  return CONSUME_SUCCESS;
}

ConsumeStatus myMessageCallbackrecall(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::cout << "myMessageCallbackrecall\n" << std::flush;
  std::string body;
  if (!common_steps(msg, "recall Callback received message: ", body)) return RECONSUME_LATER;
  return CONSUME_SUCCESS;
}

ConsumeStatus myMessageCallbackset(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  if (!common_steps(msg, "process set Callback received message: ", body)) return RECONSUME_LATER;
  return CONSUME_SUCCESS;
}

ConsumeStatus myMessageCallbacklog(const rocketmq::MQMessageExt& msg) {
  if (!command_ready()) return RECONSUME_LATER;
  std::string body;
  if (!common_steps(msg, "log Callback received message: ", body)) return RECONSUME_LATER;
  return CONSUME_SUCCESS;
}
