// velmora: the front process with device links.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/console_buffer.h"
#include "app/daemon_files.h"
#include "app/descriptor_limit.h"
#include "app/heap_upkeep.h"
#include "app/orderly_stop.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "app/thread_slots.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/stop_request.h"

int main(int argc, char* argv[]) {
  // The links print several lines per received frame: the console is written
  // in blocks, flushed at least every 100 ms and at exit. The flushing thread
  // starts in the process that stays after the daemon forks.
  block_buffer_console();
  parse_param(argc, argv);
  raise_descriptor_limit();
  init_daemon();
  // Before any thread starts, so every thread inherits the blocked mask.
  watch_stop_signals();
  // Detached, nobody reads the starting shell's streams any more, and a
  // file it redirected them to would grow without end: the console goes to
  // files of bounded size in the installation root, and a pid file tells a
  // service manager which process is the daemon.
  {
    const std::string root = get_parent_directory();
    write_pid_file(root, g_front_seg_index, g_front_seg_num);
    redirect_console_to_files(root + "/" + subdir + "/processNo" + std::to_string(g_front_seg_index) + "/log");
  }
  start_console_flusher({stdout, stderr}, kConsoleFlushMs, rotate_console_files);
  // Device links and the test shell write to sockets their peers may close.
  std::signal(SIGPIPE, SIG_IGN);
  std::srand(static_cast<unsigned>(process_time_t()));

  init_thread_slots();
  if (!start_slot(0)) end_after_failed_start("the application thread could not be created");

  const StopPlan stop_plan{stop_device_slots, release_pid_file};
  while (INITFLAG.load() == 0) {
    if (process_clock().sleep_for(std::chrono::seconds(3), &stop_flag())) {
      run_orderly_stop(g_velmora_front.load(), stop_plan);
    }
    console_line("waiting velmora initialize ...\n");
  }

  start_slot(1);
  start_slot(2);
  console_linef("Thread monitoring system started with %d workers\n", kThreadSlots);

  int queue_monitor = 0;
  HeapUpkeep heap;
  while (!stop_requested()) {
    if (process_clock().sleep_for(std::chrono::seconds(1), &stop_flag())) break;
    monitor_pass(queue_monitor);
    heap.tick_second();
  }
  // The monitor ends here: no slot is started again while the stop runs.
  run_orderly_stop(g_velmora_front.load(), stop_plan);
}
