// The client's threads live on through an exhausted heap: a std::bad_alloc
// that reaches one of their handlers is said without allocating (an
// allocation there would throw again, out of the thread, and end the process
// by std::terminate with no line), and the thread goes on with its work.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <typeinfo>

#include "client_instance.h"
#include "task_runner.h"

namespace {

// Counts every allocation made while a std::bad_alloc is being handled, on
// any thread, while armed. The memory is still given: the count shows the
// fault without ending the test run.
std::atomic<bool> g_armed{false};
std::atomic<int> g_allocations_in_handlers{0};

bool handling_bad_alloc() {
  const std::type_info* handled = abi::__cxa_current_exception_type();
  return handled != nullptr && *handled == typeid(std::bad_alloc);
}

void* counted_malloc(std::size_t size) noexcept {
  if (g_armed.load(std::memory_order_relaxed) && handling_bad_alloc()) g_allocations_in_handlers.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Every plain form is replaced, so that each pair of new and delete is
// malloc's and free (the aligned forms stay the library's, as a pair).
void* operator new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace rocketmq {
namespace {

using namespace std::chrono_literals;

// Runs `body` (which makes the work throw std::bad_alloc once, then go on)
// and waits until the work has run `runs` times.
bool survives(const std::function<void(std::function<void()>)>& body, int runs) {
  std::atomic<int> calls{0};
  g_allocations_in_handlers = 0;
  g_armed = true;
  body([&calls] {
    if (calls.fetch_add(1) == 0) throw std::bad_alloc();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls.load() < runs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  g_armed = false;
  return calls.load() >= runs;
}

TEST(OutOfMemory, AThreadOfTheClientSaysItWithoutAllocatingAndGoesOn) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> body;
  } cases[] = {
      {"a periodic job of the client's service thread",
       [](std::function<void()> work) {
         ClientInstance instance(ClientConfig{}, nullptr);
         instance.addPeriodic(20ms, work, 0ms);
         instance.startService();
         std::this_thread::sleep_for(300ms);  // several periods
         instance.stopService();
       }},
      {"a task of the consume pool",
       [](std::function<void()> work) {
         ThreadPool pool(1);
         pool.submit(work);
         pool.submit(work);  // taken by the same thread, after the failure
         pool.stop();
       }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(survives(c.body, 2)) << c.name;
    EXPECT_EQ(g_allocations_in_handlers.load(), 0) << c.name;
  }
}

}  // namespace
}  // namespace rocketmq
