// A large command's memory goes back to the system when its callback ends,
// also what its document left in the consume thread's own arena.
#include "mq/commands/command_steps.h"

#include <gtest/gtest.h>

#include "support/resident_memory.h"

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using testsupport::resident_kib;

TEST(LargeCommandHeap, GivesBackWhatTheDocumentLeftInTheThreadsArena) {
#ifdef VELMORA_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#endif
  // An object of many members is made of small blocks only, which the
  // allocator keeps in its arena when they are freed: nothing of 64 KiB or
  // more is freed after them to make it give its top back.
  long grown = 0, left = 0;
  std::thread([&] {
    const long before = resident_kib();
    std::string body(512 * 1024, ' ');
    {
      const LargeCommandHeap heap(body);
      nlohmann::json doc = nlohmann::json::object();
      for (int i = 0; i < 200000; ++i) doc["k" + std::to_string(i)] = i;
      grown = resident_kib() - before;
    }
    left = resident_kib() - before;
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(body.capacity(), std::string().capacity());
  }).join();
  EXPECT_GE(grown, 12 * 1024);
  EXPECT_LT(left, 2 * 1024) << "grown " << grown << " KiB";
}

}  // namespace
