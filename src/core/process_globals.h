// Who this process is and whether it runs: the identity fixed at start-up
// (process index, directory, installation root, role number, feature flags)
// and the process-wide run flags every subsystem reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern int g_front_seg_index;        // process index from "-s"; 0 = single process
extern int g_front_seg_num;          // number of front processes from "-s"
extern std::string subdir;           // process directory name from "-d"/"-D"
extern std::string FRONT_PATH;       // installation root, set once by velmorathread
extern std::atomic<int> INITFLAG;    // 1 once Front is fully built
extern std::atomic<bool> running;
extern uint32_t g_node_id;           // role number; 0 in velmora
extern int three_secs_enabled;
extern int auto_register_report_enabled;
