// quarrin: the front process of one role (statistics, 3-second data,
// transient events, recall), chosen by its subdirectory; no device links.
// It stays in the foreground and in its working directory, whose parent is
// its installation root.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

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
}  // namespace

int main(int argc, char* argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  subdir = kDefaultRoleSubdir;
  parse_param(argc, argv);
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
