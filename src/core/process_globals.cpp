/*
 * Defines the process-wide identity and run flags with their start-up defaults.
 */
#include "core/process_globals.h"

int g_front_seg_index = 0;
int g_front_seg_num = 0;
std::string subdir = "velmoraproc";
std::string FRONT_PATH;
std::atomic<int> INITFLAG{0};
std::atomic<bool> running{true};
uint32_t g_node_id = 0;
int three_secs_enabled = 0;
int auto_register_report_enabled = 0;
