// The consume pool: tasks handed over together reach every idle thread, and
// stop() runs what is queued.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rocketmq/MQClientException.h"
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SHADOW_MEMORY 1
#endif
#endif

#ifndef VELMORA_SHADOW_MEMORY
// Address space in use now, from /proc (kB).
long vm_size_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "VmSize:") {
      in >> kb;
      return kb;
    }
  }
  return 0;
}

// In a child of the test: a pool of 64 threads with room for about two more
// thread stacks (each takes the stack limit). Ends with status 3 after the
// client's exception, 0 when the pool started.
[[noreturn]] void start_pool_under_an_address_space_limit() {
  rlimit stack{};
  getrlimit(RLIMIT_STACK, &stack);
  const rlim_t stack_bytes = stack.rlim_cur == RLIM_INFINITY ? (8u << 20) : stack.rlim_cur;
  rlimit as{};
  as.rlim_cur = static_cast<rlim_t>(vm_size_kb()) * 1024 + 2 * stack_bytes + stack_bytes / 2;
  as.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_AS, &as);
  try {
    ThreadPool pool(64);
  } catch (const MQClientException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    _exit(3);
  }
  _exit(0);
}
#endif

// Under an address-space limit the system refuses threads part of the way
// through the pool: the pool says which one, as the client's exception, and
// the threads it had started are joined; before, their destructors ended the
// process (std::terminate, SIGABRT).
TEST(ThreadPoolDeathTest, AThreadTheSystemRefusesIsAnExceptionNotAnAbort) {
#ifdef VELMORA_SHADOW_MEMORY
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#else
  EXPECT_EXIT(start_pool_under_an_address_space_limit(), ::testing::ExitedWithCode(3),
              "cannot start consume thread [0-9]+ of 64: ");
#endif
}

}  // namespace
}  // namespace rocketmq
