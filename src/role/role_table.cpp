/*
 * Maps the role subdirectory in the global subdir to one row of a four-row table and answers the
 * role questions from that row or from g_node_id. The display name is found by substring but the
 * front type by exact match, so a subdirectory with a suffix such as cfg_stat_data_2 gets the
 * statistics display name while its front type is "unknown". The RoleProgram checks read
 * g_node_id, so they follow init_global_function_enable, not subdir.
 */
#include "role/role_table.h"

#include <iostream>

#include "core/process_globals.h"
#include "log/log.h"

namespace {

// One role: its subdirectory, node number, advertised frontType and the display name put in
// process-log texts.
struct RoleRow {
  const char* subdir;
  uint32_t node;
  const char* front_type;
  const char* display_name;
};

// In the order the display name is searched by substring.
const RoleRow kRoles[] = {
    {"cfg_3s_data", NODE_3S_DATA, "realTime", "实时数据进程"},
    {"cfg_soe_comtrade", NODE_SOE_COMTRADE, "comtrade", "暂态和告警进程"},
    {"cfg_recallhis_data", NODE_RECALLHIS_DATA, "recall", "稳态补招进程"},
    {"cfg_stat_data", NODE_STAT_DATA, "stat", "稳态统计进程"},
};

// Exact, case-sensitive comparison; nullptr for any subdirectory not in kRoles.
const RoleRow* exact_row(const std::string& dir) {
  for (const RoleRow& row : kRoles) {
    if (dir == row.subdir) return &row;
  }
  return nullptr;
}

}  // namespace

bool is_known_role_subdir(const std::string& dir) { return exact_row(dir) != nullptr; }

void init_global_function_enable() {
  const RoleRow* row = exact_row(subdir);
  if (row == nullptr) return;
  g_node_id = row->node;
  // The flags are only ever set to 1 here, never cleared.
  if (row->node == NODE_STAT_DATA) auto_register_report_enabled = 1;
  if (row->node == NODE_3S_DATA) three_secs_enabled = 1;
}

std::string get_front_msg_from_subdir() {
  for (const RoleRow& row : kRoles) {
    // The first row in kRoles order whose subdirectory occurs anywhere in subdir wins.
    if (subdir.find(row.subdir) != std::string::npos) return row.display_name;
  }
  return "unknown";
}

std::string get_front_type_from_subdir() {
  const RoleRow* row = exact_row(subdir);
  return row ? row->front_type : "unknown";
}

bool is_process_controller() { return g_node_id == NODE_STAT_DATA && g_front_seg_index == 1; }

std::string RoleProgram::front_type() const { return get_front_type_from_subdir(); }
std::string RoleProgram::log_name() const { return get_front_msg_from_subdir(); }

bool RoleProgram::knows_setting(const std::string& key) const {
  // The role program has no cloud-control command.
  return key != "RocketMq.ConsumerTopicCLOUD" && key != "RocketMq.ConsumerTagCLOUD" &&
         key != "RocketMq.ConsumerKeyCLOUD";
}

int RoleProgram::test_port(int configured, int index) const {
  switch (g_node_id) {
    case NODE_STAT_DATA:
    case NODE_3S_DATA:
    case NODE_SOE_COMTRADE:
    case NODE_RECALLHIS_DATA:
      // Each role offsets the port by the process index plus its node number: configured 9000 and
      // index 2 in the 3s role give 9000 + 2 + 200 = 9202; any other g_node_id keeps the
      // configured port.
      return configured + index + static_cast<int>(g_node_id);
    default:
      return configured;
  }
}

bool RoleProgram::subscribes_realtime() const { return g_node_id == NODE_3S_DATA; }
bool RoleProgram::subscribes_recall() const { return g_node_id == NODE_RECALLHIS_DATA; }
bool RoleProgram::stores_ledger_cache(int) const { return is_process_controller(); }
bool RoleProgram::checks_process_count(int) const { return is_process_controller(); }
bool RoleProgram::logs_ledger_capacity() const { return true; }
bool RoleProgram::links_devices() const { return false; }
bool RoleProgram::sends_connect_status() const { return g_node_id == NODE_STAT_DATA; }

bool RoleProgram::accepts_process_front_type(const std::string& front_type) const {
  // Only stat, recall and "all" are accepted, whatever this process's own role is.
  return front_type == "stat" || front_type == "recall" || front_type == "all";
}
bool RoleProgram::controls_processes(int) const { return is_process_controller(); }
// The log command names the role by its subdirectory, not by its frontType.
std::string RoleProgram::log_command_front_type() const { return subdir; }

std::string RoleProgram::monitor_logger_key(const std::string&, const std::string& monitor_id, const std::string&,
                                            const char* suffix) const {
  // The key depends only on monitor_id and suffix: "M7" and ".log" give "monitor.M7.log".
  return "monitor." + monitor_id + suffix;
}
