// The platform's ledger-update command: terminals added, modified or
// deleted. Each terminal becomes one ledger-update file in the process's
// ledger-update directory, which the ledger-update thread of this process
// applies (ledger/ledger_update.h) and answers.
#pragma once

#include <string>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

rocketmq::ConsumeStatus myMessageCallbackupdate(const rocketmq::MQMessageExt& msg);

// False when malformed (nothing written, nothing acknowledged), true
// otherwise. Every terminal of the command is checked before the first file
// is written into `output_dir`.
bool parseJsonMessageUD(const std::string& json_str, const std::string& output_dir);
