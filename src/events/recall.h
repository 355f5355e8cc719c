// Recall requests and recall files. The platform's recall command asks for
// data of monitoring points and time spans again; recall_json_handle checks
// the requests against this process's ledger, cuts every span into pieces of
// at most one hour and queues them in g_StatisticLackList. The writer turns
// the queued pieces into one recall XML file per point in
// FRONT_PATH/etc/recall and ages old files out; the reader turns the recall
// files of one point back into a record.
//
// velmora only queues (nothing in it calls the writer), so the list is
// bounded: a command that would add more than kRecallMaxPiecesPerCommand
// pieces, or names more than that many (point, interval) requests or
// (point, time span) pairs, counted while they are read, or would grow the
// list past kRecallMaxQueuedPieces, is refused whole.
//
// Lock order: ledgermtx (held by the caller of recall_json_handle) before
// g_StatisticLackList_list_mutex.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct JournalRecall {
  std::string MonitorID;
  std::string StartTime;   // local "%Y-%m-%d %H:%M:%S"
  std::string EndTime;
  std::string STEADY;      // "1" or "0"
  std::string VOLTAGE;     // "1" or "0"
};

struct RecallInfo {
  int64_t starttime = 0;   // epoch seconds, both ends inclusive
  int64_t endtime = 0;
};

struct recall_t {
  std::string line_id;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int need_steady = 0;
  int need_voltage = 0;
};

constexpr int kRecallListMax = 300;

struct recall_xml_t {
  int work_recall_num = 0;
  int new_recall_num = 0;
  std::array<recall_t, kRecallListMax> work_recalls{};
  std::array<recall_t, kRecallListMax> new_recalls{};
};

constexpr size_t kRecallMaxPiecesPerCommand = 10000;
constexpr size_t kRecallMaxQueuedPieces = 100000;

extern std::list<JournalRecall> g_StatisticLackList;   // under g_StatisticLackList_list_mutex
extern std::mutex g_StatisticLackList_list_mutex;

enum class RecallResult {
  Taken,      // read; its pieces (possibly none) are queued
  Malformed,  // not taken; nothing queued
  TooLarge,   // refused by the bounds above; nothing queued
};

// Takes the text of the command's "data" array. The caller holds ledgermtx.
RecallResult recall_json_handle(const std::string& jstr);

// Appends the one-hour slices of the local-time span [start, end]; nothing
// when either text does not read or start is not before end.
void Get_Recall_Time_Char(const std::string& start_time_str, const std::string& end_time_str,
                          std::vector<RecallInfo>& recallinfo_list_hour);

// Ages out old files, then writes the queued pieces.
void create_recall_xml();
// Writes one file per point of the queued pieces and empties the list.
void CreateRecallXml();
// Removes this process directory's recall files older than two days.
void DeletcRecallXml();
// Removes every recall file of one point of this process.
void delete_recall_xml(const std::string& id);

// Reader: the recall files of one point, into a fresh record, handed to
// process_recall_config (which does nothing).
void Check_Recall_Config(const std::string& id);
void parse_recall_xml(recall_xml_t* recall_xml, const std::string& id);
void parse_recall(recall_xml_t* recall_xml, const std::string& parentTag,
                  const std::map<std::string, std::string>& attributes, const std::string& id);
void process_recall_config(recall_xml_t* recall_xml);

// FRONT_PATH + "/etc/recall".
std::string recall_dir();
