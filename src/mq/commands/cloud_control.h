// The platform's cloud-control command: list a directory of a terminal,
// fetch one of its files, read or write the fixed values of one monitoring
// point, or read or write the terminal's internal fixed values.
//
// cloudMessageCallback runs on a consume thread. A command for this front
// and process is checked completely, then the terminal is marked busy with
// the command's guid (a command session, command_session.h) and the device
// requests are queued; the decoder's replies (device_value_replies.h,
// command_session.h) answer it.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>
#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

#include "mq/commands/command_steps.h"

// CONSUME_SUCCESS when done with the message (also for a refused or
// foreign command); RECONSUME_LATER before initialisation and for an empty
// body. A body that cannot be read as a command is refused before its
// address is looked at, by every front that receives it: a line each, and
// a 400 reply on its guid from the process it names (as far as that reads).
rocketmq::ConsumeStatus cloudMessageCallback(const rocketmq::MQMessageExt& msg);

// The command read with the outside-JSON limits (size, nesting, duplicate
// keys; text that is not UTF-8 repaired) and its address members with their
// types: "guid" and "FrontIP" texts, "Node" a whole number from 0 to 65535
// (absent: empty, empty, 0), "Dev_id" a text or a number, "Detail" an
// object, moved out of the document. False, with `refusal` (when given)
// saying why and carrying the guid when it reads, when any of that fails.
bool parseJsonMessageCLOUD(const std::string& body, std::string& dev_id, std::string& guid, nlohmann::json& detail,
                           std::string& front_ip, int& node, CommandRefusal* refusal = nullptr);

// Executes the command for one terminal; false when it is refused (a member
// missing, of the wrong type or out of range, an unknown Type, DataType or
// Operate): nothing is then marked busy or queued, and the 400 reply naming
// the member goes out on the guid.
bool parsemsg(const std::string& dev_id, const std::string& guid, const nlohmann::json& detail);

// Connects the device decoder to the replies of this side (value replies,
// result replies); called once at start-up, before frames are decoded.
void install_cloud_reply_sink();
