// The RBU CRC against zlib's crc32, and the PFAT 32-bit byte sum against a
// plain byte loop, over 16 MB, with the ratios of their throughputs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "flashdrv/update/write_engine.h"

namespace {

constexpr size_t kBytes = 16 << 20;

// Every benchmark reports iterations times this many bytes, 16 << 20 = 16,777,216, so the
// throughputs compare over equal input.
const std::vector<uint8_t> &Image() {
  // The first call fills the vector and later calls return it as is. Seed 3 gives the same bytes
  // on every run, so the self-check and the timings see identical input.
  static std::vector<uint8_t> image;
  if (image.empty()) {
    std::mt19937 random(3);
    image.resize(kBytes);
    for (auto &b : image) b = static_cast<uint8_t>(random());
  }
  return image;
}

// The uint32_t sum cannot wrap on this input: 16,777,216 bytes of at most 255 each total at most
// 4,278,190,080, which is below 2^32.
uint32_t ReferenceByteSum(const uint8_t *data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; i++) sum += data[i];
  return sum;
}

void RbuCrcBench(benchmark::State &state) {
  // DoNotOptimize keeps each result live, so the call cannot be dropped from the timing loop.
  for (auto _ : state) benchmark::DoNotOptimize(RbuCrc32(Image().data(), kBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void ZlibCrcBench(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, Image().data(), kBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void ByteSum32Bench(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(ImageByteSum32(Image().data(), kBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void ReferenceByteSumBench(benchmark::State &state) {
  for (auto _ : state) {
    const uint8_t *data = Image().data();
    // Hiding the pointer from the optimizer keeps the inline byte loop from being computed once
    // and reused across iterations.
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(ReferenceByteSum(data, kBytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

BENCHMARK(RbuCrcBench);
BENCHMARK(ZlibCrcBench);
BENCHMARK(ByteSum32Bench);
BENCHMARK(ReferenceByteSumBench);

}  // namespace

int main(int argc, char **argv) {
  // Initialize takes the benchmark flags out of argv. The check below then builds the image, so
  // the 16 MB fill happens before any timing.
  benchmark::Initialize(&argc, argv);
  // The routines measured give the reference routines' answers (the RBU CRC
  // is the complement of zlib's).
  if (RbuCrc32(Image().data(), kBytes) != ~static_cast<uint32_t>(crc32(0, Image().data(), kBytes)) ||
      ImageByteSum32(Image().data(), kBytes) != ReferenceByteSum(Image().data(), kBytes)) {
    // A mismatch exits with 1 before any benchmark runs, so no table is printed.
    fprintf(stderr, "RbuCrc32 or ImageByteSum32 disagrees with its reference\n");
    return 1;
  }
  // The reporter records each repetition's bytes_per_second while printing the usual table.
  // PrintRatio can only read them after RunSpecifiedBenchmarks.
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nThroughput ratios on 16 MB:\n");
  // The names must match the registered benchmark names exactly. If a filter skipped either
  // benchmark, PrintRatio prints nothing for this line.
  reporter.PrintRatio("RbuCrc32 / zlib crc32:", "RbuCrcBench", "ZlibCrcBench");
  reporter.PrintRatio("ImageByteSum32 / byte loop:", "ByteSum32Bench", "ReferenceByteSumBench");
  benchmark::Shutdown();
  return 0;
}
