// A burst of event reports on this machine's disk, with the event route
// refusing: what queuing a report costs the thread that decodes frames, how
// long after the last one the whole burst is on disk, and how long a stop
// takes with the burst still in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/config.h"
#include "events/event_report_queue.h"
#include "ledger/web_client.h"
#include "support/temp_root.h"

namespace {

constexpr int64_t kWhen = 1754566628692LL;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Ten terminals, one after the other, as links deliver them.
void burst(int reports, int offset) {
  for (int i = 0; i < reports; ++i) {
    queue_qvvr_report("BURST" + std::to_string(i % 10), 1, 0.5, 0.1, kWhen + offset + i / 10, 1, 0, "");
  }
}

struct Refusing {
  Refusing() {
    WEB_EVENT = "event";
    set_json_transport_for_test([](const std::string&, const std::string&, const std::string&, std::string& reply) {
      reply = "busy";
      return 503L;
    });
  }
  ~Refusing() { set_json_transport_for_test({}); }
};

void BM_QueueReport(benchmark::State& state) {
  TempRoot root;
  Refusing refusing;
  start_qvvr_report_worker();
  int i = 0;
  for (auto _ : state) {
    queue_qvvr_report("Q" + std::to_string(i % 10), 1, 0.5, 0.1, kWhen + i, 1, 0, "");
    ++i;
    // Past the bound the cache drops; a new cache every 20 000 keeps the
    // figure that of a report kept.
    if (i % 20000 == 0) {
      state.PauseTiming();
      wait_qvvr_reports_posted(std::chrono::seconds(30));
      stop_qvvr_report_worker(std::chrono::seconds(30));
      post_queued_qvvr_reports_on_caller_for_test();
      forget_cached_qvvr_reports_for_test();
      start_qvvr_report_worker();
      state.ResumeTiming();
    }
  }
  stop_qvvr_report_worker(std::chrono::seconds(30));
  post_queued_qvvr_reports_on_caller_for_test();
  forget_cached_qvvr_reports_for_test();
}
BENCHMARK(BM_QueueReport);

// 30 000 reports: ms from the last one made until all are on disk.
void BM_BurstOnDisk(benchmark::State& state) {
  const int reports = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TempRoot root;
    Refusing refusing;
    start_qvvr_report_worker();
    const auto began = Clock::now();
    burst(reports, 0);
    const double made_ms = ms_since(began);
    const auto last = Clock::now();
    while (qvvr_reports_kept().on_disk < static_cast<std::size_t>(reports)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["made_ms"] = made_ms;
    state.counters["on_disk_after_last_ms"] = ms_since(last);
    state.counters["on_disk"] = static_cast<double>(qvvr_reports_kept().on_disk);
    stop_qvvr_report_worker(std::chrono::seconds(30));
    post_queued_qvvr_reports_on_caller_for_test();
    forget_cached_qvvr_reports_for_test();
  }
}
BENCHMARK(BM_BurstOnDisk)->Arg(30000)->Iterations(3)->Unit(benchmark::kMillisecond);

// A stop right after a burst of 20 000: its duration, and what it left on
// disk and in memory.
void BM_StopAfterBurst(benchmark::State& state) {
  const int reports = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TempRoot root;
    Refusing refusing;
    start_qvvr_report_worker();
    burst(reports, 0);
    const auto began = Clock::now();
    stop_qvvr_report_worker(std::chrono::seconds(2));
    state.counters["stop_ms"] = ms_since(began);
    state.counters["on_disk"] = static_cast<double>(qvvr_reports_kept().on_disk);
    state.counters["in_memory"] = static_cast<double>(qvvr_reports_kept().in_memory);
    post_queued_qvvr_reports_on_caller_for_test();
    forget_cached_qvvr_reports_for_test();
  }
}
BENCHMARK(BM_StopAfterBurst)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
