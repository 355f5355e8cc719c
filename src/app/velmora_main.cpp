// velmora: the front process with device links.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/startup.h"
#include "app/thread_slots.h"
#include "core/process_globals.h"

int main(int argc, char* argv[]) {
  // Console lines are read by operators and tools through pipes: one line
  // at a time, never held back in a buffer.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  parse_param(argc, argv);
  init_daemon();
  // Device links and the test shell write to sockets their peers may close.
  std::signal(SIGPIPE, SIG_IGN);
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  init_thread_slots();
  start_slot(0);

  while (INITFLAG.load() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("waiting velmora initialize ...\n");
  }

  start_slot(1);
  start_slot(2);
  std::printf("Thread monitoring system started with %d workers\n", kThreadSlots);

  int queue_monitor = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    monitor_pass(queue_monitor);
  }
}
