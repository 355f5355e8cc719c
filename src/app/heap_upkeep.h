// Gives the heap's free pages back to the system now and then.
//
// The device links, the decoder and the producer allocate and free blocks of
// very different sizes on different threads, so the allocator's per-thread
// arenas keep free pages between the live blocks, and the resident size can
// creep up over the hours although the live data does not grow. Releasing
// the free pages every ten minutes bounds that creep. Not more often: each
// statistics round builds its messages (tens of MB with hundreds of
// terminals) in the pages the previous round freed, and every release makes
// the next round fault them all in again, a few percent of the process's CPU
// when it happens once a minute.
#pragma once

#include <chrono>

constexpr std::chrono::seconds kHeapReleaseInterval{600};

// Returns the free pages of every arena to the system; the bytes released,
// as far as the resident size tells (0 when it did not shrink).
long release_free_heap();

// Counts calls (one a second from the main thread's monitor loop) and
// releases the free heap every kHeapReleaseInterval of them.
class HeapUpkeep {
 public:
  void tick_second() {
    if (++seconds_ < kHeapReleaseInterval.count()) return;
    seconds_ = 0;
    release_free_heap();
  }

 private:
  long seconds_ = 0;
};
