// Threads for the consumer: a pool that runs tasks as they come, and a timer
// that runs short tasks after a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace rocketmq {

class ThreadPool {
 public:
  // Throws MQClientException when a thread cannot be started; those started
  // before it are stopped and joined first.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  void submit(std::function<void()> task);
  // Queues several tasks under one lock and wakes one idle thread; each thread
  // that takes a task while more are waiting wakes the next idle one, so the
  // caller (a connection's reader) does not pay for every wake-up.
  void submitAll(std::vector<std::function<void()>>& tasks);
  // Runs the queued tasks to the end, then joins the threads.
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  int idle_ = 0;  // threads waiting for a task
  std::vector<std::thread> threads_;
};

class DelayTimer {
 public:
  // Throws MQClientException when its thread cannot be started.
  DelayTimer();
  ~DelayTimer();
  void schedule(std::chrono::milliseconds delay, std::function<void()> task);
  // Drops the tasks not yet due and joins the thread.
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rocketmq
