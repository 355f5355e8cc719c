// The role table of quarrin: the role subdirectory given with "-d" chooses
// the node number, the frontType it advertises, the name it puts before the
// process index in its process-log texts and which commands and periodic
// file work it takes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/program_role.h"

constexpr uint32_t NODE_STAT_DATA = 100;
constexpr uint32_t NODE_3S_DATA = 200;
constexpr uint32_t NODE_SOE_COMTRADE = 300;
constexpr uint32_t NODE_RECALLHIS_DATA = 600;

// quarrin's default role subdirectory (no "-d" on the command line).
constexpr const char* kDefaultRoleSubdir = "cfg_stat_data";

// Sets g_node_id and the role's flag from an exact match of `subdir`; any
// other subdirectory leaves both unchanged.
void init_global_function_enable();
// The role display name, found by substring ("unknown" when none matches).
std::string get_front_msg_from_subdir();
// The frontType, found by exact match ("unknown" when none matches).
std::string get_front_type_from_subdir();
// True when `subdir` is one of the four role subdirectories.
bool is_known_role_subdir(const std::string& dir);

// quarrin's ProgramRole, read from the role globals at each call.
class RoleProgram : public ProgramRole {
 public:
  std::string front_type() const override;
  std::string log_name() const override;
  bool knows_setting(const std::string& key) const override;
  int test_port(int configured, int index) const override;
  bool subscribes_realtime() const override;
  bool subscribes_recall() const override;
  bool stores_ledger_cache(int index) const override;
  bool checks_process_count(int index) const override;
  bool logs_ledger_capacity() const override;
  bool links_devices() const override;
  bool sends_connect_status() const override;
  bool accepts_process_front_type(const std::string& front_type) const override;
  bool controls_processes(int index) const override;
  std::string log_command_front_type() const override;
  std::string monitor_logger_key(const std::string& terminal_id, const std::string& monitor_id,
                                 const std::string& seq, const char* suffix) const override;
};

// True in the statistics role's process 1, the one process that controls
// the others (ledger cache, process count, process-control command).
bool is_process_controller();
