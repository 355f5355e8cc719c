// quarrin: the front process of one role (statistics, 3-second data,
// transient events, recall), chosen by its subdirectory; no device links.
// It stays in the foreground and in its working directory, whose parent is
// its installation root.
#include <csignal>
#include <cstdio>

#include "app/front.h"
#include "app/heap_upkeep.h"
#include "app/startup.h"
#include "core/process_globals.h"
#include "role/role_front.h"
#include "role/role_table.h"

int main(int argc, char* argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  subdir = kDefaultRoleSubdir;
  parse_param(argc, argv);
  // The test shell writes to sockets its peers may close.
  std::signal(SIGPIPE, SIG_IGN);
  FRONT_PATH = get_parent_directory();

  // The restart check comes once a minute, as the heap release should.
  run_front(quarrin_front_work(), release_free_heap);
  return 0;
}
