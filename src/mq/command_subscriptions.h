// What the process's command consumer is made of: its group and instance
// names and the five command subscriptions with their callbacks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mq/subscriber_listener.h"

// The consumer group of a process: its subdirectory name followed by its
// index ("cfg_3s_data" and 2 give "cfg_3s_data2"). Every process has its own
// group, so each receives every command of its topics.
std::string consumer_group_name(const std::string& subdir, int index);

// "inst_" + the wall-clock milliseconds with six decimals: a new client
// instance at every start of the consumer.
std::string consumer_instance_name(double epoch_ms);

// The command subscriptions, in this order: real-time data, ledger update,
// recall, process control, log control, then cloud control when its topic is
// set; the program's role leaves out the real-time or recall command it does
// not take. Each topic is FRONT_INST + "_" + the command's topic setting; the
// tag is the command's tag setting.
std::vector<rocketmq::Subscription> command_subscriptions();

// The callback of the real-time command; the role program installs its own
// at start (null restores the device-link one).
void set_realtime_command_callback(rocketmq::Subscription::CallbackT callback);

// Routing key to callback; of subscriptions with equal keys the first wins.
std::map<std::string, rocketmq::Subscription::CallbackT> routing_map(
    const std::vector<rocketmq::Subscription>& subs);
