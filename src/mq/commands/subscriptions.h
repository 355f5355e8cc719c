// The command table: which platform commands the process subscribes, each
// with its topic, tag and callback. It lives beside the command homes it
// names; the consumer (mq/command_consumer.h) is handed the table and knows
// none of the commands.
#pragma once

#include <vector>

#include "mq/subscriber_listener.h"

// The command subscriptions, in this order: real-time data, ledger update,
// recall, process control, log control, then cloud control when its topic is
// set; the program's role leaves out the real-time or recall command it does
// not take. Each topic is FRONT_INST + "_" + the command's topic setting; the
// tag is the command's tag setting.
std::vector<rocketmq::Subscription> command_subscriptions();

// The callback of the real-time command; the role program installs its own
// at start (null restores the device-link one).
void set_realtime_command_callback(rocketmq::Subscription::CallbackT callback);
