// velmora: the front process with device links.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/command_line.h"
#include "app/console_buffer.h"
#include "app/daemon_files.h"
#include "app/descriptor_limit.h"
#include "app/detach.h"
#include "app/front.h"
#include "app/heap_upkeep.h"
#include "app/orderly_stop.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "app/thread_slots.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/stop_request.h"

namespace {

constexpr ProgramUsage kUsage{
    "velmora",
    "process directory under the installation root: names the log\n"
    "                      directory and, with the index, the consumer group\n"
    "                      (default velmoraproc)"};

// Before the detach nothing else runs: what was printed is written and the
// process ends.
[[noreturn]] void end_start(int status) {
  flush_console();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int main(int argc, char* argv[]) {
  configure_heap();
  // The links print several lines per received frame: the console is written
  // in blocks, flushed at least every 100 ms and at exit. The flushing thread
  // starts in the process that stays after the daemon forks.
  block_buffer_console();
  if (const int status = answer_command_line(argc, argv, kUsage); status >= 0) end_start(status);
  // Device links and the test shell write to sockets their peers may close;
  // the daemon's word to its launcher goes through a pipe the launcher may
  // have left.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  // Every verdict on the start reaches the terminal that started it: the
  // checks run before the detach, and the launcher waits for the daemon.
  enter_daemon_directory();
  const std::string root = get_parent_directory();
  if (const StartRefusal refusal = check_settings_before_detach(root); refusal.status != 0) {
    ConsoleErr() << refusal.text << '\n';
    end_start(refusal.status);
  }
  std::string line;
  if (claim_pid_file(root, g_front_seg_index, g_front_seg_num, &line) != PidFileClaim::kClaimed) {
    console_error(line);
    end_start(EXIT_FAILURE);
  }
  if (!line.empty()) console_error(line);
  init_daemon();
  // Before any thread starts, so every thread inherits the blocked mask.
  watch_stop_signals();
  // Detached, nobody reads the starting shell's streams any more, and a
  // file it redirected them to would grow without end: the console goes to
  // files of bounded size in the installation root, and the pid file tells
  // a service manager which process is the daemon.
  if (!write_pid_file(&line)) {
    console_error("[daemon] " + line);
    end_start(EXIT_FAILURE);
  }
  console_linef("[daemon] running as pid %d\n", static_cast<int>(getpid()));
  redirect_console_to_files(root + "/" + subdir + "/processNo" + std::to_string(g_front_seg_index) + "/log");
  daemon_ready();
  start_console_flusher({stdout, stderr}, kConsoleFlushMs, rotate_console_files);
  std::srand(static_cast<unsigned>(process_time_t()));

  init_thread_slots();
  std::string why;
  if (!start_slot(0, &why)) end_after_failed_start(why);

  // The stop's steps: Front's (none before it is built), then the device
  // links', then the pid file last.
  const auto stop = [] {
    StopPlan plan = front_stop_plan(g_velmora_front.load());
    plan.stop_device_side = stop_device_slots;
    plan.before_exit = release_pid_file;
    run_orderly_stop(plan);
  };
  while (INITFLAG.load() == 0) {
    if (process_clock().sleep_for(std::chrono::seconds(3), &stop_flag())) stop();
    console_line("waiting velmora initialize ...\n");
  }

  start_device_slots();
  console_linef("Thread monitoring system started with %d workers\n", kThreadSlots);

  int queue_monitor = 0;
  HeapUpkeep heap;
  while (!stop_requested()) {
    if (process_clock().sleep_for(std::chrono::seconds(1), &stop_flag())) break;
    monitor_pass(queue_monitor);
    heap.tick_second();
  }
  // The monitor ends here: no slot is started again while the stop runs.
  stop();
}
