// The platform's process-control command: restart all processes or add
// some (through the process script, only in the process that controls the
// others), or end this process ("delete", see process_exit.h).
#pragma once

#include <string>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

rocketmq::ConsumeStatus myMessageCallbackset(const rocketmq::MQMessageExt& msg);

// False when malformed, true otherwise (also when not for this process or
// not executable). A "delete" schedules the end of the process and returns.
bool parseJsonMessageSET(const std::string& json_str);
