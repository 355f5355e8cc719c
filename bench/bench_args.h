// The command line of the MQ benchmarks: positional arguments first, each
// falling back to an environment variable and a default; everything from the
// first flag on is Google Benchmark's.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

inline std::string env(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

inline int64_t number(const std::string& text, int64_t lo, int64_t hi) {
  return std::clamp<int64_t>(std::atoll(text.c_str()), lo, hi);
}

class BenchArgs {
 public:
  BenchArgs(int argc, char** argv) : rest_{argv[0]} {
    for (int i = 1; i < argc; ++i) {
      if (argv[i][0] == '-' || rest_.size() > 1) {
        rest_.push_back(argv[i]);
      } else {
        positional_.emplace_back(argv[i]);
      }
    }
  }

  // Positional argument `i`, else the environment variable, else `def`.
  std::string get(size_t i, const char* env_name, const std::string& def) const {
    return i < positional_.size() ? positional_[i] : env(env_name, def);
  }

  // Runs the registered benchmarks with the flags; 2 for a flag Google
  // Benchmark does not know, else 0.
  int run() {
    int argc = static_cast<int>(rest_.size());
    benchmark::Initialize(&argc, rest_.data());
    if (benchmark::ReportUnrecognizedArguments(argc, rest_.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

 private:
  std::vector<std::string> positional_;
  std::vector<char*> rest_;
};
