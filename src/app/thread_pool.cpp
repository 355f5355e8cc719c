#include "app/thread_pool.h"

ThreadPool::ThreadPool(size_t numThreads) {
  workers.reserve(numThreads);
  try {
    for (size_t i = 0; i < numThreads; ++i) workers.emplace_back([this] { workerLoop(); });
  } catch (...) {
    // A thread the system refuses: the ones already running are stopped and
    // joined, or destroying them would end the whole process.
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      stop = true;
    }
    condition.notify_all();
    for (auto& t : workers) t.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
  }
  condition.notify_all();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::workerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      condition.wait(lock, [this] { return stop || !tasks.empty(); });
      if (stop && tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop();
    }
    task();
  }
}
