/*
 * Builds the topic, tag and callback list handed to the command consumer, choosing entries by the
 * program's role and by configuration. The real-time callback is the one setting kept here, and it
 * is copied into the table when the table is built, so it must be replaced before
 * command_subscriptions runs.
 */
#include "mq/commands/subscriptions.h"

#include "core/config.h"
#include "core/program_role.h"
#include "mq/commands/cloud_control.h"
#include "mq/commands/ledger_update.h"
#include "mq/commands/log_control.h"
#include "mq/commands/process_control.h"
#include "mq/commands/realtime.h"
#include "mq/commands/recall.h"

namespace {
rocketmq::Subscription::CallbackT g_realtime_callback = myMessageCallbackrtdata;
}  // namespace

void set_realtime_command_callback(rocketmq::Subscription::CallbackT callback) {
  // A null callback restores the default instead of being stored.
  g_realtime_callback = callback ? callback : myMessageCallbackrtdata;
}

std::vector<rocketmq::Subscription> command_subscriptions() {
  // Every topic carries the instance prefix: instance "A" with topic "RC" gives "A_RC".
  const std::string prefix = FRONT_INST + "_";
  const ProgramRole& role = program_role();
  std::vector<rocketmq::Subscription> subs;
  if (role.subscribes_realtime()) {
    subs.emplace_back(prefix + G_MQCONSUMER_TOPIC_RT, G_MQCONSUMER_TAG_RT, g_realtime_callback);
  }
  subs.emplace_back(prefix + G_MQCONSUMER_TOPIC_UD, G_MQCONSUMER_TAG_UD, myMessageCallbackupdate);
  if (role.subscribes_recall()) {
    subs.emplace_back(prefix + G_MQCONSUMER_TOPIC_RC, G_MQCONSUMER_TAG_RC, myMessageCallbackrecall);
  }
  subs.emplace_back(prefix + G_MQCONSUMER_TOPIC_SET, G_MQCONSUMER_TAG_SET, myMessageCallbackset);
  subs.emplace_back(prefix + G_MQCONSUMER_TOPIC_LOG, G_MQCONSUMER_TAG_LOG, myMessageCallbacklog);
  // Cloud control only where it is configured: the role program does not
  // know its settings, so it never takes these commands.
  if (!G_MQCONSUMER_TOPIC_CLOUD.empty()) {
    subs.emplace_back(prefix + G_MQCONSUMER_TOPIC_CLOUD, G_MQCONSUMER_TAG_CLOUD, cloudMessageCallback);
  }
  return subs;
}
