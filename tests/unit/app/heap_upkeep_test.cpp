// Free pages held between live heap blocks go back to the system.
#include "app/heap_upkeep.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_OWN_ALLOCATOR 1
#endif
#endif

namespace {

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

}  // namespace
