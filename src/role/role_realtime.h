// quarrin's real-time command: in the 3-second role a command becomes the
// trigger file "newtrigger.xml" that the same process reads back.
#pragma once

#include <string>

#include "mq/command_callbacks.h"

// The command's members; `line` is the monitoring point id (a JSON string).
bool parse_role_realtime(const std::string& body, std::string& devSeries, std::string& line, bool& realData,
                         bool& soeData, int& limit);

rocketmq::ConsumeStatus role_realtime_callback(const rocketmq::MQMessageExt& msg);
