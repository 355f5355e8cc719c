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

// CONSUME_SUCCESS when done with the message (also for a malformed or
// foreign command); RECONSUME_LATER before initialisation, for an empty body
// or a body that is not JSON.
rocketmq::ConsumeStatus cloudMessageCallback(const rocketmq::MQMessageExt& msg);

// The command's envelope; false only when the body is not JSON.
bool parseJsonMessageCLOUD(const std::string& body, std::string& dev_id, std::string& guid, nlohmann::json& detail,
                           std::string& front_ip, int& node);

// Executes the command for one terminal; false when it is malformed or not
// supported (nothing is then marked busy or queued).
bool parsemsg(const std::string& dev_id, const std::string& guid, const nlohmann::json& detail);

// Connects the device decoder to the replies of this side (value replies,
// result replies); called once at start-up, before frames are decoded.
void install_cloud_reply_sink();
