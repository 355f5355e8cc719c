// quarrin's real-time command: in the 3-second role a command becomes the
// trigger file "newtrigger.xml" that the same process reads back.
#pragma once

#include <string>

#include "mq/commands/realtime.h"

rocketmq::ConsumeStatus role_realtime_callback(const rocketmq::MQMessageExt& msg);
