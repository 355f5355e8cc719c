// The slot threads of velmora under a thread limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/thread_slots.h"

namespace {

// In a child of the test, as a user of its own (root is not held to a
// thread limit) with room for no thread at all: the device slots are
// started as main() starts them once Front is built.
[[noreturn]] void start_device_slots_without_room_for_a_thread() {
  init_thread_slots();
  const rlimit none{1, 1};
  if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(64123) != 0 || setuid(64123) != 0) _exit(99);
  start_device_slots();
  _exit(0);   // not reached: a slot thread cannot be created
}

// Before, the failures were ignored and the process ran on without device
// links, retrying each second without a reason. Now the first slot the
// system refuses ends the process, with a line naming the thread and why.
TEST(ThreadSlotsDeathTest, ASlotThreadTheSystemRefusesEndsTheProcessSayingWhich) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's thread limit";
  // The child runs the test anew in a fresh process rather than in a fork
  // of this threaded one (a thread sanitizer refuses threads after that).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_device_slots_without_room_for_a_thread(), ::testing::ExitedWithCode(1),
              "\\[velmorathread\\] initialisation failed, the process ends: Failed to create client manager thread 1: "
              "Resource temporarily unavailable");
}

}  // namespace
