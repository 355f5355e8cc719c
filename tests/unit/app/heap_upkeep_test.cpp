// Free pages held between live heap blocks go back to the system.
#include "app/heap_upkeep.h"

#include <gtest/gtest.h>

#include "support/resident_memory.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using testsupport::resident_kib;

TEST(HeapUpkeep, ReleasesFreePagesBetweenLiveBlocks) {
#ifdef VELMORA_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#endif
  // 32 MiB in blocks far below the size that gets its own mapping; every
  // block but the last is freed, and the last keeps the heap's top in place,
  // so the freed pages stay resident until they are released.
  constexpr std::size_t kBlock = 16 * 1024, kBlocks = 2048;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), static_cast<int>(i), kBlock);
  }
  for (std::size_t i = 0; i + 1 < kBlocks; ++i) blocks[i].reset();

  EXPECT_GE(release_free_heap(), 16L * 1024 * 1024);
  EXPECT_EQ(blocks.back()[kBlock - 1], static_cast<char>(kBlocks - 1));  // the live block is untouched
}

// Left to itself the allocator raises its thresholds once a block of
// megabytes it mapped is freed; later blocks of that size then come from the
// heap of the thread that takes them (the broker connection's, for the
// messages it receives), and freed on another thread (the consume threads)
// while smaller blocks taken after them live on, they stay resident until the
// next release. Configured, each goes back as it is freed.
TEST(HeapUpkeep, ConfiguredHeapGivesBackLargeBlocksAsTheyAreFreed) {
#ifdef VELMORA_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#endif
  configure_heap();
  constexpr std::size_t kBody = 3 * 1024 * 1024;
  {
    std::unique_ptr<char[]> body(new char[kBody + 1024 * 1024]);
    std::memset(body.get(), 1, kBody);
  }
  long grown = 0, left = 0;
  std::vector<std::unique_ptr<char[]>> live;
  std::thread([&] {
    const long before = resident_kib();
    std::vector<std::unique_ptr<char[]>> bodies;
    for (int i = 0; i < 8; ++i) {
      bodies.emplace_back(new char[kBody]);
      std::memset(bodies.back().get(), 1, kBody);
      live.emplace_back(new char[64]);
    }
    grown = resident_kib() - before;
    std::thread([&] { bodies.clear(); }).join();
    left = resident_kib() - before;
  }).join();
  EXPECT_GE(grown, 20 * 1024);
  EXPECT_LT(left, 2 * 1024) << "grown " << grown << " KiB";
}

}  // namespace
