// The backup directory FRONT_PATH/data/comtrade_bak: where the received
// files of a waveform group go when the front gives the group up (never
// paired, never uploaded, or left without a group), and its bound.
//
// Every give-up says why, on the console and in the terminal's log
// ("terminal.<id>.DATA"): one "[Qvvr Timeout]" line naming the reason, then
// one "  moved:" line per file. The directory holds at most
// kComtradeBackupMaxBytes; past that the oldest files (by modification
// time) are removed first, with one line that counts them.
//
// Nothing here takes ledgermtx: the callers decide under it what to give
// up and hand it over here once they have let it go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::int64_t kComtradeBackupMaxBytes = std::int64_t{2} << 30;

// Why a group (or a file) was given up.
enum class GiveUpReason {
  FilesMissing,    // count: files received, limit: files expected
  NoEvent,         // complete, but no event came within 1 ms of its trigger time
  NoTriggerTime,   // its .cfg file names no trigger time
  UploadFailing,   // count: failed attempts, limit: hours it waited
  OverBudget,      // limit: the bytes waiting uploads may hold
  TooManyGroups,   // limit: groups a point may hold waiting for their files
  NoGroup,         // a received file that belongs to no group
  NotInLedger,     // its terminal or point left the ledger
};

struct WaveformGiveUp {
  std::string dev_id;
  int point = -1;  // the monitoring point's number; -1 when not known
  std::vector<std::string> files;  // local paths of the received files
  GiveUpReason reason = GiveUpReason::NoEvent;
  std::int64_t count = 0;
  std::int64_t limit = 0;
};

// The reason as the console line says it ("no event to pair with", ...).
std::string give_up_reason_text(const WaveformGiveUp& g);

// FRONT_PATH/data/comtrade_bak.
std::string comtrade_backup_dir();

// Moves each group's files into the backup directory (a file of the same
// name there is replaced) with its lines. A file that is gone already is
// passed over without a line.
void give_up_waveforms(const std::vector<WaveformGiveUp>& groups);

// True once a give-up moved a file in since the last call.
bool comtrade_backup_grew();

// Removes the oldest regular files of `dir` until the rest hold at most
// `max_bytes`, with one line saying how many went; returns that count.
std::size_t bound_comtrade_backup(const std::string& dir, std::int64_t max_bytes);
