// Shared set-up of the harnesses that feed platform commands through the
// consume callbacks: the settings a running process has, a small ledger that
// every input starts from, a registered device link for its terminal "T1",
// and the clean-up of what one input leaves behind
// (queued replies, recall pieces, debug-upload requests).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <rocketmq/MQMessageExt.h>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "device/client_manager.h"
#include "events/recall.h"
#include "fuzz_support.h"
#include "ledger_fuzz.h"
#include "links/fake_link_port.h"
#include "log/debug_upload.h"
#include "mq/process_exit.h"

namespace fuzz {

// Process 2 of several on node 0: process 1 alone would start the process
// script of a process-control command.
inline void command_settings() {
  quiet_console();
  FRONT_PATH = scratch_dir();
  FRONT_INST = "F1";
  FRONT_IP = "127.0.0.1";
  subdir = "velmora";
  g_front_seg_index = 2;
  g_node_id = 0;
  INITFLAG = 1;
  Topic_Reply_Topic = "REPLY";
  // A "delete" process-control command schedules the end of the process on
  // a thread of its own, once per process. Scheduling it here, far in the
  // future and with an exit that does nothing, makes every later "delete"
  // a no-op for the schedule while the command is still parsed and answered.
  set_process_exit_function([](int) {});
  schedule_process_exit(0, std::chrono::hours(24 * 365));
}

// Terminal "T1" as a registered device link on a fake port: the requests a
// command queues for it are recorded, never sent.
inline void register_terminal_link() {
  static FakeLinkPort port;
  ClientManager::instance().set_port(&port);
  ClientManager::instance().add_detached_device(make_device("T1", "00-1A-2B-3C-4D-5E", {1, 2}));
}

// Drops what one input left in process-wide lists.
inline void clear_command_state() {
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    queue_data_list.clear();
  }
  {
    std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
    g_StatisticLackList.clear();
  }
  pthread_mutex_lock(&g_log_mutex);
  g_log_entries.clear();
  pthread_mutex_unlock(&g_log_mutex);
}

inline rocketmq::MQMessageExt command_message(const std::uint8_t* data, std::size_t size) {
  rocketmq::MQMessageExt m;
  m.setTopic("F1_COMMAND");
  m.setTags("tag");
  m.setKeys("key");
  m.setBody(std::string(reinterpret_cast<const char*>(data), size));
  return m;
}

}  // namespace fuzz
