// quarrin: the front process of one role (statistics, 3-second data,
// transient events, recall), chosen by its subdirectory; no device links.
// It stays in the foreground and in its working directory, whose parent is
// its installation root.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/command_line.h"
#include "app/front.h"
#include "app/heap_upkeep.h"
#include "core/clock.h"
#include "app/startup.h"
#include "app/thread_slots.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "role/role_front.h"
#include "role/role_table.h"

namespace {
constexpr auto kRestartCheckInterval = std::chrono::seconds(60);
constexpr ProgramUsage kUsage{
    "quarrin",
    "role subdirectory: cfg_stat_data (the default), cfg_3s_data,\n"
    "                      cfg_soe_comtrade or cfg_recallhis_data; names the\n"
    "                      log directory and, with the index, the consumer group"};
}  // namespace

int main(int argc, char* argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  subdir = kDefaultRoleSubdir;
  // quarrin stays in the foreground: its verdicts on the command line and
  // the settings reach the terminal that started it as they are printed.
  if (const int status = answer_command_line(argc, argv, kUsage); status >= 0) return status;
  // The test shell writes to sockets its peers may close.
  std::signal(SIGPIPE, SIG_IGN);
  FRONT_PATH = get_parent_directory();

  std::unique_ptr<Front> front;
  try {
    front = std::make_unique<Front>(quarrin_front_work());
  } catch (const std::exception& e) {
    end_after_failed_start(e.what());
  } catch (...) {
    end_after_failed_start("unknown exception");
  }
  console_line("[Main] Program running in background.\n");

  while (running) {
    front->RestartFlaggedThreads();
    process_clock().sleep_for(kRestartCheckInterval, nullptr);
    release_free_heap();  // the restart check comes once a minute, as the heap release should
  }
  return 0;
}
