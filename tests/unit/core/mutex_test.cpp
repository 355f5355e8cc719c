// The annotated mutex and condition variable: a wait gives the mutex up
// and has it again on return; a timed wait tells a signal from a time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/mutex.h"

namespace {

struct Box {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;
};

}  // namespace

TEST(CondVar, WaitReleasesTheMutexUntilSignalled) {
  Box box;
  std::thread producer([&box] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MutexLock lock(box.mu);  // would deadlock if the waiter kept the mutex
    box.value = 7;
    box.cv.signal_all();
  });
  {
    MutexLock lock(box.mu);
    while (box.value == 0) box.cv.wait(box.mu);
    EXPECT_EQ(box.value, 7);
  }
  producer.join();
}

TEST(CondVar, TimedWaitsSayWhetherTheTimeRanOut) {
  Box box;
  MutexLock lock(box.mu);
  EXPECT_FALSE(box.cv.wait_for(box.mu, std::chrono::milliseconds(5)));
  EXPECT_FALSE(box.cv.wait_until(box.mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  std::thread signaller([&box] {
    MutexLock inner(box.mu);
    box.value = 1;
    box.cv.signal();
  });
  bool signalled = false;
  while (box.value == 0) signalled = box.cv.wait_for(box.mu, std::chrono::seconds(10));
  EXPECT_TRUE(signalled);
  signaller.join();  // it no longer needs the mutex once it has signalled
}
