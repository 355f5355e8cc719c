// Synchronous send throughput and latency of the RocketMQ client: one producer
// thread against a running broker.
//
//   bench_mq_send [NAMESRV [TOPIC [COUNT [BODY_SIZE]]]] [--benchmark_... flags]
//
// Missing arguments come from VELMORA_NAMESRV, VELMORA_BENCH_TOPIC (default
// "VelmoraBench"), VELMORA_BENCH_COUNT (default 10000) and
// VELMORA_BENCH_BODY_SIZE (default 256); VELMORA_BENCH_WARMUP unmeasured sends
// (default 10000, so that it is compared warm with the JVM) come first.
// VELMORA_BENCH_BODY_FILE, when set, names a file whose bytes are the body
// instead (BODY_SIZE is then ignored): a real message, so that a body the
// client compresses is measured on what it really compresses.
// Besides the benchmark table it prints one line
//   {"client":"cpp","msgs":N,"msgs_per_s":..,"avg_ms":..,"p50_ms":..,"p99_ms":..}
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_args.h"
#include "rocketmq/DefaultMQProducer.h"

namespace {

struct Config {
  std::string namesrv;
  std::string topic;
  int64_t count = 10000;
  int64_t bodySize = 256;
  int64_t warmup = 10000;
  std::string bodyFile;
};

struct Figures {
  int64_t msgs = 0;
  int64_t failures = 0;
  double msgsPerSecond = 0;
  double avgMs = 0;
  double p50Ms = 0;
  double p99Ms = 0;
};

Config g_config;
Figures g_figures;

void BM_SyncSend(benchmark::State& state) {
  if (g_config.namesrv.empty()) {
    state.SkipWithError("no name server: pass it or set VELMORA_NAMESRV");
    return;
  }
  rocketmq::DefaultMQProducer producer("velmora_bench_producer");
  producer.setNamesrvAddr(g_config.namesrv);
  producer.start();
  std::string body(static_cast<size_t>(g_config.bodySize), 'v');
  if (!g_config.bodyFile.empty()) {
    std::ifstream in(g_config.bodyFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    body = ss.str();
    if (!in || body.empty()) {
      state.SkipWithError(("cannot read the body file " + g_config.bodyFile).c_str());
      return;
    }
  }
  // Route lookup, connection set-up and warm caches stay out of the figures.
  for (int64_t i = 0; i < g_config.warmup; ++i) {
    rocketmq::MQMessage warm(g_config.topic, "bench", "warm", body);
    producer.send(warm);
  }
  std::vector<double> latencyMs;
  latencyMs.reserve(static_cast<size_t>(g_config.count));
  int64_t failures = 0;
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rocketmq::MQMessage msg(g_config.topic, "bench", "k", body);
    auto t0 = std::chrono::steady_clock::now();
    try {
      benchmark::DoNotOptimize(producer.send(msg));
    } catch (const rocketmq::MQException&) {
      ++failures;
    }
    latencyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  producer.shutdown();

  std::sort(latencyMs.begin(), latencyMs.end());
  double sum = 0;
  for (double v : latencyMs) sum += v;
  Figures f;
  f.msgs = static_cast<int64_t>(latencyMs.size());
  f.failures = failures;
  f.msgsPerSecond = seconds > 0 ? static_cast<double>(f.msgs) / seconds : 0;
  f.avgMs = latencyMs.empty() ? 0 : sum / static_cast<double>(latencyMs.size());
  f.p50Ms = latencyMs.empty() ? 0 : latencyMs[latencyMs.size() / 2];
  f.p99Ms = latencyMs.empty() ? 0 : latencyMs[std::min(latencyMs.size() - 1, latencyMs.size() * 99 / 100)];
  g_figures = f;
  state.counters["msgs_per_s"] = f.msgsPerSecond;
  state.counters["avg_ms"] = f.avgMs;
  state.counters["p50_ms"] = f.p50Ms;
  state.counters["p99_ms"] = f.p99Ms;
  state.counters["failures"] = static_cast<double>(failures);
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args(argc, argv);
  auto arg = [&](size_t i, const char* envName, const std::string& def) { return args.get(i, envName, def); };
  g_config.namesrv = arg(0, "VELMORA_NAMESRV", "");
  g_config.topic = arg(1, "VELMORA_BENCH_TOPIC", "VelmoraBench");
  g_config.count = number(arg(2, "VELMORA_BENCH_COUNT", "10000"), 1, 1000000);
  g_config.bodySize = number(arg(3, "VELMORA_BENCH_BODY_SIZE", "256"), 1, 4 * 1024 * 1024);
  g_config.warmup = number(env("VELMORA_BENCH_WARMUP", "10000"), 0, 100000);
  g_config.bodyFile = env("VELMORA_BENCH_BODY_FILE", "");

  benchmark::RegisterBenchmark("BM_SyncSend", BM_SyncSend)
      ->Arg(g_config.bodySize)
      ->Iterations(g_config.count)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  if (int rc = args.run(); rc != 0) return rc;
  if (g_figures.msgs == 0) return 1;
  std::printf("{\"client\":\"cpp\",\"msgs\":%lld,\"msgs_per_s\":%.1f,\"avg_ms\":%.3f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
              "\"failures\":%lld}\n",
              static_cast<long long>(g_figures.msgs), g_figures.msgsPerSecond, g_figures.avgMs, g_figures.p50Ms,
              g_figures.p99Ms,
              static_cast<long long>(g_figures.failures));
  return 0;
}
