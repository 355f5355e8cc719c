// Recall files and the recall list that feeds them. The platform's recall
// command (its intake is mq/commands/recall.h) queues pieces of at most one
// hour in g_StatisticLackList; the writer turns the queued pieces into one
// recall XML file per point in FRONT_PATH/etc/recall and ages old files out;
// the reader turns the recall files of one point back into a record.
//
// velmora only queues (nothing in it calls the writer), so the list is
// bounded by kRecallMaxQueuedPieces: the intake drops its oldest pieces.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

struct JournalRecall {
  std::string MonitorID;
  std::string StartTime;   // local "%Y-%m-%d %H:%M:%S"
  std::string EndTime;
  std::string STEADY;      // "1" or "0"
  std::string VOLTAGE;     // "1" or "0"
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

constexpr size_t kRecallMaxQueuedPieces = 100000;

extern std::mutex g_StatisticLackList_list_mutex;
extern std::list<JournalRecall> g_StatisticLackList GUARDED_BY(g_StatisticLackList_list_mutex);

// Ages out old files, then writes the queued pieces.
void create_recall_xml();
// Writes one file per point of the queued pieces and takes them off the
// list; the list's lock is not held while the files are written. The pieces
// of a point whose file could not be written go back to the list's front
// for the next pass (within kRecallMaxQueuedPieces).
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
