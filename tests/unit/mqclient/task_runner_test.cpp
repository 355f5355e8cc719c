// The consume pool: tasks handed over together reach every idle thread, and
// stop() runs what is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "task_runner.h"

namespace rocketmq {
namespace {

// Each task waits until `threads` tasks run at once; with only some of the
// threads woken, the tasks would wait in vain (bounded here by a time-out).
TEST(ThreadPool, TasksHandedOverTogetherRunOnEveryThread) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 5; ++round) {
    ThreadPool pool(kThreads);
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    int metAll = 0;
    int done = 0;
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < kThreads * 3; ++i) {
      tasks.push_back([&, first = i < kThreads] {
        std::unique_lock<std::mutex> lock(mutex);
        if (first) {
          ++running;
          cv.notify_all();
          if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return running >= kThreads; })) ++metAll;
        }
        ++done;
        cv.notify_all();
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every thread idle
    pool.submitAll(tasks);
    EXPECT_TRUE(tasks.empty());
    {
      // Before stop(), which would wake every thread anyway.
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == kThreads * 3; });
    }
    pool.stop();
    EXPECT_EQ(done, kThreads * 3) << "round " << round;
    ASSERT_EQ(metAll, kThreads) << "round " << round << ": not every thread was woken";
  }
}

TEST(ThreadPool, SingleTasksAndStopDrainTheQueue) {
  ThreadPool pool(2);
  std::mutex mutex;
  int done = 0;
  for (int i = 0; i < 100; ++i) {
    pool.submit([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
    });
  }
  pool.stop();
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace rocketmq
