// The console report of a benchmark run that keeps each benchmark's
// throughputs, and the ratio line of two of them measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // Each repetition's own throughput; the aggregates (mean, median...)
      // are printed by the console report and recomputed below.
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) throughput[run.benchmark_name()].push_back(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "label  0.00x (ours MB/s against reference MB/s<note>)": the ratio of the
  // median throughputs; with repetitions also the lowest and highest ratio of
  // the i-th repetition of one to the i-th of the other.
  void PrintRatio(const char *label, const std::string &ours, const std::string &reference, const char *note = "") {
    auto a = throughput.find(ours), b = throughput.find(reference);
    if (a == throughput.end() || b == throughput.end() || a->second.empty() || b->second.empty()) return;
    double ours_median = Median(a->second), reference_median = Median(b->second);
    if (reference_median == 0) return;
    printf("%-36s %.2fx (%.0f MB/s against %.0f MB/s%s", label, ours_median / reference_median, ours_median / 1e6,
           reference_median / 1e6, note);
    size_t pairs = std::min(a->second.size(), b->second.size());
    if (pairs > 1) {
      std::vector<double> ratios;
      for (size_t i = 0; i < pairs; i++)
        if (b->second[i] != 0) ratios.push_back(a->second[i] / b->second[i]);
      auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      printf("; medians of %zu runs, range %.2fx to %.2fx", pairs, *low, *high);
    }
    printf(")\n");
  }
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> throughput;
};

}  // namespace bench
