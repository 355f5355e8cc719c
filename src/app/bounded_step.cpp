#include "app/bounded_step.h"

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/console_sink.h"
#include "core/mutex.h"

namespace {

struct StepState {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
};

}  // namespace

bool run_step_within(const char* what, std::function<void()> step, std::uint64_t deadline_ms) {
  auto state = std::make_shared<StepState>();
  auto fn = std::make_shared<std::function<void()>>(std::move(step));
  try {
    std::thread([state, fn, what] {
      try {
        (*fn)();
      } catch (const std::exception& e) {
        console_error(std::string("[stop] ") + what + " failed: " + e.what());
      } catch (...) {
        console_error(std::string("[stop] ") + what + " failed");
      }
      MutexLock lock(state->mu);
      state->done = true;
      state->cv.signal_all();
    }).detach();
  } catch (const std::system_error&) {
    (*fn)();
    return true;
  }
  Clock& clock = process_clock();
  MutexLock lock(state->mu);
  while (!state->done) {
    const std::uint64_t now = clock.monotonic_ms();
    if (now >= deadline_ms) {
      console_error(std::string("[stop] ") + what + " did not end in time; the stop goes on without it");
      return false;
    }
    state->cv.wait_for(state->mu, std::chrono::milliseconds(deadline_ms - now));
  }
  return true;
}
