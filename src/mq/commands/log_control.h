// The platform's log command: the log records of one terminal or point, at
// a grade, shipped to the platform for a while (log/debug_upload.h).
#pragma once

#include <string>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

rocketmq::ConsumeStatus myMessageCallbacklog(const rocketmq::MQMessageExt& msg);

// False when malformed, true otherwise (also when not for this process or
// not executable).
bool parseJsonMessageLOG(const std::string& json_str);
