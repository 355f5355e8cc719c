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
#include "app/startup.h"
#include "app/thread_slots.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/process_globals.h"

int main(int argc, char* argv[]) {
  // The links print several lines per received frame: the console is written
  // in blocks, flushed at least every 100 ms and at exit. The flushing thread
  // starts in the process that stays after the daemon forks.
  block_buffer_console();
  parse_param(argc, argv);
  raise_descriptor_limit();
  init_daemon();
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
  std::string why;
  if (!start_slot(0, &why)) end_after_failed_start(why);

  while (INITFLAG.load() == 0) {
    process_clock().sleep_for(std::chrono::seconds(3), nullptr);
    console_line("waiting velmora initialize ...\n");
  }

  start_device_slots();
  console_linef("Thread monitoring system started with %d workers\n", kThreadSlots);

  int queue_monitor = 0;
  HeapUpkeep heap;
  for (;;) {
    process_clock().sleep_for(std::chrono::seconds(1), nullptr);
    monitor_pass(queue_monitor);
    heap.tick_second();
  }
}
