// Process start-up of velmora: command line, daemon step, the thread-slot
// table and the process-wide globals that start-up fixes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct DeviceInfo;

extern int g_front_seg_index;        // process index from "-s"; 0 = single process
extern int g_front_seg_num;          // number of front processes from "-s"
extern std::string subdir;           // process directory name from "-d"/"-D"
extern std::string FRONT_PATH;       // installation root, set once by velmorathread
extern std::atomic<int> INITFLAG;    // 1 once Front is fully built
extern std::atomic<bool> running;
extern uint32_t g_node_id;           // role number; 0 in velmora
extern int three_secs_enabled;
extern int auto_register_report_enabled;

bool parse_param(int argc, char* argv[]);
void init_daemon();
std::string get_parent_directory();

// Starts FRONT_PATH/bin/set_process.sh <fun> <num> <target> in the
// background as /bin/sh <script> <args> (an argument vector, no command
// text). False, with a line on standard error, when the arguments are
// refused or the script cannot be started; the caller logs it.
bool execute_bash(std::string fun, int num, std::string target);

void PrintDevices(const std::vector<DeviceInfo>& devices);
std::vector<DeviceInfo> generate_test_devices(int count);

// Clears `running`; bound to no signal.
void onSignal(int sig);

// The process script path and the check execute_bash applies: action
// "reset" or "add", number 1 to 9, target "velmora" or "all".
bool is_valid_process_command(const std::string& fun, int num, const std::string& target);
