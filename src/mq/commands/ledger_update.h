// The platform's ledger-update command: terminals added, modified or
// deleted. Each terminal becomes one ledger-update file in the process's
// ledger-update directory, which the ledger-update thread of this process
// applies (ledger/ledger_update.h) and answers.
#pragma once

#include <string>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

class LedgerUpdateTurn;

rocketmq::ConsumeStatus myMessageCallbackupdate(const rocketmq::MQMessageExt& msg);

// How a ledger-update command went.
enum class LedgerUpdateCommandResult {
  taken,                // handled (also when for another process or naming no terminal)
  malformed,            // refused: unreadable, a key twice, or "guid", "code" or "processNo" unusable
                        // (a line, an ERROR log line, and a failure reply when the guid is known)
  too_many_terminals,   // more terminals than a ledger holds: refused whole
};

// Each terminal of the command is handled on its own: a good one is written
// into `output_dir` (ledger_update_files.h: one file per terminal, in the
// order the commands arrive), a bad one (unreadable, an id that cannot name
// a file, a text past its length limit) gets a step-2 failure reply that
// names it (or its position when its id cannot) and the reason (a member of
// the wrong type or, for "processNo", outside 0..65535, named). A command
// that names no terminal array, or more terminals than a ledger holds, gets
// one failure reply on its guid. `turn`, taken when the command arrived,
// keeps its files behind those of the commands that arrived before it.
LedgerUpdateCommandResult take_ledger_update_command(const std::string& json_str, const std::string& output_dir,
                                                     LedgerUpdateTurn* turn = nullptr);
// The same; true when the command was taken.
bool parseJsonMessageUD(const std::string& json_str, const std::string& output_dir);
