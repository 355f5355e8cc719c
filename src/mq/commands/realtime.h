// The platform's real-time data command: a terminal and one of its points
// are polled for real-time values a number of times. The device-link
// program asks the device side; the role program installs its own callback
// (subscriptions.h) and uses the second parser form.
#pragma once

#include <string>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

#include "mq/commands/command_steps.h"

rocketmq::ConsumeStatus myMessageCallbackrtdata(const rocketmq::MQMessageExt& msg);

// True when the five members were read (the out-parameters are meaningful
// only then); acknowledges when the command has a string guid. Each member
// is read with its type: "devSeries" a text that is not empty, "line" a
// whole number from 1 to 65535, "realData" and "soeData" true or false,
// "limit" a whole number within an int. False, with `refusal` (when given)
// naming what cannot be used and the guid when it could be read, refuses
// the command; nothing is acknowledged then.
bool parseJsonMessageRT(const std::string& body, std::string& devSeries, unsigned short& line, bool& realData,
                        bool& soeData, int& limit, CommandRefusal* refusal = nullptr);
// The role program's form: "line" is the monitoring point id, a JSON string
// (a number there is a type error).
bool parseJsonMessageRT(const std::string& body, std::string& devSeries, std::string& line, bool& realData,
                        bool& soeData, int& limit, CommandRefusal* refusal = nullptr);

// True, after a console line and an ERROR log line, when an id the command
// names is longer than any ledger id may be (ledger/ledger_text_check.h):
// no terminal has it, and state kept per id (console line limits) must not
// grow by it. Such a command is consumed, not delivered again.
bool realtime_id_too_long(const std::string& what, const std::string& id);
