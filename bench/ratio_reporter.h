// The console report of a benchmark run that keeps each benchmark's
// throughput, and the ratio line of two of them measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) throughput[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "label  0.00x (ours MB/s against reference MB/s<note>)"
  void PrintRatio(const char *label, const std::string &ours, const std::string &reference, const char *note = "") {
    auto a = throughput.find(ours), b = throughput.find(reference);
    if (a == throughput.end() || b == throughput.end() || b->second == 0) return;
    printf("%-36s %.2fx (%.0f MB/s against %.0f MB/s%s)\n", label, a->second / b->second, a->second / 1e6,
           b->second / 1e6, note);
  }
  std::map<std::string, double> throughput;
};

}  // namespace bench
