// The platform's recall command: data of monitoring points and time spans
// asked for again. The intake checks the requests against this process's
// ledger, cuts every span into pieces of at most one hour and queues them in
// the recall list (events/recall.h), which the recall role writes out as
// recall files.
//
// Bounds: a command that would add more than kRecallMaxPiecesPerCommand
// pieces, or names more than that many (point, interval) requests or
// (point, time span) pairs, counted while they are read, is refused whole.
// Any other command is taken: when the list would then hold more than
// kRecallMaxQueuedPieces, its oldest pieces are dropped, counted in one
// console and log line a minute.
//
// Lock order: ledgermtx (held by the caller of recall_json_handle) before
// g_StatisticLackList_list_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

#include <nlohmann/json_fwd.hpp>

#include "core/ledger_records.h"
#include "core/thread_annotations.h"

rocketmq::ConsumeStatus myMessageCallbackrecall(const rocketmq::MQMessageExt& msg);

// The "data" array as compact JSON text, or an empty text on any failure.
// Acknowledges as soon as the guid is read. `guid` receives it.
std::string parseJsonMessageRC(const std::string& inputJson, std::string& guid);

constexpr size_t kRecallMaxPiecesPerCommand = 10000;

enum class RecallResult {
  Taken,      // read; its pieces (possibly none) are queued
  Malformed,  // refused: a member cannot be used; nothing queued
  TooLarge,   // refused by the per-command bounds above; nothing queued
};

// Takes the command's "data" array. Every item is read whole before
// anything is matched or queued: "monitorId" an array of texts (empty:
// every point of this process), "dataType" a text, "timeInterval" an array
// of texts "start~end" in local time ("%Y-%m-%d %H:%M:%S") whose end is
// after its start. One that cannot be used refuses the command (Malformed,
// `why` naming the member and the value). The caller holds ledgermtx.
RecallResult recall_json_handle(const nlohmann::json& data, std::string* why) REQUIRES(ledgermtx);
// The same for the array's JSON text.
RecallResult recall_json_handle(const std::string& jstr) REQUIRES(ledgermtx);

struct RecallInfo {
  int64_t starttime = 0;   // epoch seconds, both ends inclusive
  int64_t endtime = 0;
};

// Appends the one-hour slices of the local-time span [start, end]; nothing
// when either text does not read or start is not before end.
void Get_Recall_Time_Char(const std::string& start_time_str, const std::string& end_time_str,
                          std::vector<RecallInfo>& recallinfo_list_hour);
