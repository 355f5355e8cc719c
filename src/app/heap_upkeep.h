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

// Fixed allocator thresholds, set by configure_heap() before any thread
// starts. Left to itself the allocator raises its mapping threshold each time
// a block it mapped on its own is freed, up to 32 MiB: after one command of
// megabytes every later block of that size (each body the broker connection
// receives) comes from a thread's heap, and freed there while smaller blocks
// taken after it live on, it stays resident until the next release, ten
// minutes later. Fixed, a block of kHeapMapBytes and more is mapped and
// unmapped on its own, and a heap whose top holds more than
// kHeapKeptTopBytes free gives it back as a block is freed.
constexpr int kHeapMapBytes = 256 * 1024;
constexpr int kHeapKeptTopBytes = 1024 * 1024;

// Sets the thresholds above; first in main, before any thread starts.
void configure_heap();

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
