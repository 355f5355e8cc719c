// The platform's ledger-update command: terminals added, modified or
// deleted. Each terminal becomes one ledger-update file in the process's
// ledger-update directory, which the ledger-update thread of this process
// applies (ledger/ledger_update.h) and answers.
#pragma once

#include <string>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

rocketmq::ConsumeStatus myMessageCallbackupdate(const rocketmq::MQMessageExt& msg);

// Each terminal of the command is handled on its own: a good one is written
// into `output_dir`, a bad one gets a step-2 failure reply that names it (or
// its position when its id cannot) and the reason. A command that names no
// terminal array, or more terminals than a ledger holds, gets one failure
// reply on its guid. False when the command cannot be read or is too large
// (nothing written), true otherwise.
bool parseJsonMessageUD(const std::string& json_str, const std::string& output_dir);
