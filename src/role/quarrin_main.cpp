// quarrin: the front process of one role (statistics, 3-second data,
// transient events, recall), chosen by its subdirectory; no device links.
// It stays in the foreground and in its working directory, whose parent is
// its installation root.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "app/command_line.h"
#include "app/front.h"
#include "app/heap_upkeep.h"
#include "app/orderly_stop.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "core/clock.h"
#include "core/process_globals.h"
#include "core/stop_request.h"
#include "role/role_front.h"
#include "role/role_table.h"

namespace {
constexpr ProgramUsage kUsage{
    "quarrin",
    "role subdirectory: cfg_stat_data (the default), cfg_3s_data,\n"
    "                      cfg_soe_comtrade or cfg_recallhis_data; names the\n"
    "                      log directory and, with the index, the consumer group"};

// Set by run_front once Front is built; the orderly stop works on it.
std::atomic<Front*> g_quarrin_front{nullptr};
}  // namespace

int main(int argc, char* argv[]) {
  configure_heap();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  subdir = kDefaultRoleSubdir;
  // quarrin stays in the foreground: its verdicts on the command line and
  // the settings reach the terminal that started it as they are printed.
  if (const int status = answer_command_line(argc, argv, kUsage); status >= 0) return status;
  // Before any thread starts, so every thread inherits the blocked mask.
  watch_stop_signals();
  // The test shell writes to sockets its peers may close.
  std::signal(SIGPIPE, SIG_IGN);
  FRONT_PATH = get_parent_directory();

  // Front is built, and watched, on a thread of its own: its start-up may
  // wait long for the ledger, and a stop meanwhile must not wait for it.
  try {
    std::thread([] {
      // The restart check comes once a minute, as the heap release should.
      run_front(quarrin_front_work(), g_quarrin_front, release_free_heap);
    }).detach();
  } catch (const std::system_error& e) {
    end_after_failed_start(std::string("cannot start the start-up thread: ") + e.what());
  }
  while (!stop_requested()) process_clock().sleep_for(std::chrono::seconds(60), &stop_flag());
  run_orderly_stop(front_stop_plan(g_quarrin_front.load()));
}
