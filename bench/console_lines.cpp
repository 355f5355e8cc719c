// Console lines per second through the console sink, from 1 to 8 threads
// at once, as the device links write them (a line of about 100 bytes per
// frame, per message): written at once (the stream locked, stderr flushed
// per line) and buffered per thread with a flusher writing blocks. The
// program flushes every 50 ms, at a few thousand lines a period; here the
// writers make millions of lines a second, so the flusher runs every 1 ms to
// keep a period's lines at that size (the buffers are reused, as in the
// program). The streams go to /dev/null, so only the sink's own cost counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/console_sink.h"

namespace {

struct Bench {
  std::ofstream out{"/dev/null"}, err{"/dev/null"};
  // A bound high enough that the figures are of lines written, not left out.
  StreamConsoleSink sink{out, err, std::size_t{1} << 30};
  std::atomic<bool> run{true};
  std::thread flusher;

  explicit Bench(bool buffered) {
    if (!buffered) return;
    sink.start_buffering();
    flusher = std::thread([this] {
      while (run.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sink.flush();
      }
    });
  }
  ~Bench() {
    run = false;
    if (flusher.joinable()) flusher.join();
  }
};

std::unique_ptr<Bench> g_bench;

void console_lines(benchmark::State& state, bool buffered, ConsoleStream stream) {
  if (state.thread_index() == 0) g_bench = std::make_unique<Bench>(buffered);
  // Every thread waits here until thread 0 has made the sink.
  const std::string line = "[Device RT" + std::to_string(state.thread_index()) +
                           "] Active connections: 00-B0-D0-A0-00-01 id:RT1 size:4096 get 4108 bytes\n";
  for (auto _ : state) g_bench->sink.write(stream, line);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {  // the loop ends for all threads together
    state.counters["left_out"] = static_cast<double>(g_bench->sink.left_out());
    g_bench.reset();
  }
}

void BM_stdout_direct(benchmark::State& s) { console_lines(s, false, ConsoleStream::out); }
void BM_stdout_buffered(benchmark::State& s) { console_lines(s, true, ConsoleStream::out); }
void BM_stderr_direct(benchmark::State& s) { console_lines(s, false, ConsoleStream::err); }
void BM_stderr_buffered(benchmark::State& s) { console_lines(s, true, ConsoleStream::err); }

}  // namespace

BENCHMARK(BM_stdout_direct)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_stdout_buffered)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_stderr_direct)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_stderr_buffered)->ThreadRange(1, 8)->UseRealTime();

BENCHMARK_MAIN();
