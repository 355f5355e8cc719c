// 3-second trigger files: a real-time command of the role program's
// 3-second role becomes a small XML file in FRONT_PATH/etc/trigger3s
// ("newtrigger.xml" to start, "deletetrigger.xml" to stop); the paced reader
// takes the newest trigger file, parses it into a trigger_3s_xml_t and moves
// it aside as "bak_3s_trig_command.txt". Inactive in velmora (its reader runs
// only when three_secs_enabled is set).
#pragma once

#include <array>
#include <string>

#include "core/ledger_records.h"
#include "core/thread_annotations.h"

namespace tinyxml2 {
class XMLElement;
}

struct trigger_t {
  int dev_idx = 0;     // terminal's index in terminal_devlist ("DevSeries")
  int line_id = 0;     // point's index within its terminal ("Line")
  int real_data = 0;   // 1 "true", 0 "false", -1 anything else ("RealData")
  int soe_data = 0;    // the same for "SOEData"
  int limit = 0;       // "Limit"
  int count = 0;       // "Count"
};

constexpr int kTriggerListMax = 300;

struct trigger_3s_xml_t {
  int work_trigger_num = 0;
  int new_trigger_num = 0;
  int delete_trigger_num = 0;
  int modify_trigger_num = 0;
  std::array<trigger_t, kTriggerListMax> work_triggers{};
  std::array<trigger_t, kTriggerListMax> new_triggers{};
  std::array<trigger_t, kTriggerListMax> delete_triggers{};
  std::array<trigger_t, kTriggerListMax> modify_triggers{};
};

// FRONT_PATH + "/etc/trigger3s/".
std::string trigger3s_dir();

// The paced reader: a pass only when the wall clock differs from the last
// pass's by 3000 ms or more (either way, so a clock set back does not stop
// it); a pass takes every pending trigger file, newest first, until one does
// not load.
void check_3s_config();
// Takes the newest trigger file into the record: true when nothing was
// taken (no file, or it did not load or could not be moved aside).
bool parse_3s_xml(trigger_3s_xml_t* trigger_3s_xml);
// Name of the newest regular file whose name contains ".xml"; empty when none.
std::string get_3s_trig_fn();
// 0 when the file loaded and was scanned, 1 otherwise.
int load_3s_data_from_xml(trigger_3s_xml_t* trigger_3s_xml, const std::string& xml_fn);
// One "Trigger" element into the list named by parentTag ("Work", "New",
// "Delete" or "Modify"), while that list holds fewer than 300.
void parse_3s_trigger(trigger_3s_xml_t* trigger_3s_xml, const std::string& parentTag,
                      const tinyxml2::XMLElement* trigger_e);
int getValueFromElemAttrStr(const std::string& str);
void process_3s_config(trigger_3s_xml_t* trigger_3s_xml);
void print_trigger(const trigger_t& trigger);
void print_trigger_3s_xml(const trigger_3s_xml_t& trigger_3s_xml);

// Writes a start ("new") or stop ("delete") file; false for another type or
// when the directory or the file cannot be written.
bool createXmlFile(int devindex, int mpindex, bool realData, bool soeData, int limit, const std::string& type);
std::string createnewXmlContent(int devindex, int mpindex, bool realData, bool soeData, int limit);
std::string createdeleteXmlContent(int devindex, int mpindex);

// Index lookups; the caller holds ledgermtx (they take no lock).
int find_dev_index_from_dev_id(const std::string& dev_id) REQUIRES(ledgermtx);
int find_mp_index_from_mp_id(const std::string& mp_id) REQUIRES(ledgermtx);
