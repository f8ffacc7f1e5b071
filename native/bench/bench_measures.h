#pragma once

// What the benchmarks report beside Google Benchmark's mean: the median and p99 of single
// operations, and the process's resident memory (peak since a reset, from /proc).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vir::test {

// Times one operation per call of `measure`; `report` gives their median and p99 (nearest rank).
class Latencies {
 public:
  template <typename Fn>
  decltype(auto) measure(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    struct Stop {
      Latencies& self;
      std::chrono::steady_clock::time_point start;
      ~Stop() {
        self.samples_.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    } stop{*this, start};
    return fn();
  }

  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::ranges::sort(samples_);
    const auto rank = [&](double p) {
      const auto n = static_cast<std::size_t>(p * static_cast<double>(samples_.size()) + 0.999999);
      return samples_[std::clamp<std::size_t>(n, 1, samples_.size()) - 1];
    };
    state.counters["median_ms"] = rank(0.50);
    state.counters["p99_ms"] = rank(0.99);
  }

 private:
  std::vector<double> samples_;
};

inline std::size_t proc_status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Peak resident memory since the last reset, in bytes.
inline std::size_t peak_resident_bytes() { return proc_status_bytes("VmHWM:"); }
inline std::size_t resident_bytes() { return proc_status_bytes("VmRSS:"); }
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vir::test
