// The byte search and the byte sum over 16 MB, side by side with glibc's
// memmem and memcpy over the same bytes, and the ratios of their throughputs.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "flashdrv/update/image.h"

namespace {

constexpr size_t kBytes = 16 << 20;
const uint8_t kPattern[] = {'$', 'B', 'V', 'D', 'T'};

// Random bytes without the pattern; `at_end` puts it in the last five bytes.
const std::vector<uint8_t> &Image(bool at_end) {
  // There are two cached images indexed by the flag. images[0] lacks the pattern, and images[1]
  // holds it only in its last five bytes. Each is built on its first request.
  static std::vector<uint8_t> images[2];
  std::vector<uint8_t> &image = images[at_end];
  if (image.empty()) {
    // Both images use seed 1 and the same removal pass, so they differ only in the last five
    // bytes.
    std::mt19937 random(1);
    image.resize(kBytes);
    for (auto &b : image) b = static_cast<uint8_t>(random());
    // Zeroing the first byte of each match breaks that match. Because the pattern has no zero
    // byte, the zero can never complete a new match in an overlapping window.
    for (size_t i = 0; i + sizeof kPattern <= kBytes; i++)
      if (memcmp(&image[i], kPattern, sizeof kPattern) == 0) image[i] = 0;
    // With at_end set, the only match starts at 16,777,216 - 5 = 16,777,211, so a search must read
    // nearly the whole buffer.
    if (at_end) memcpy(&image[kBytes - sizeof kPattern], kPattern, sizeof kPattern);
  }
  return image;
}

void FindPatternBench(benchmark::State &state, bool at_end) {
  // The image is fetched before the timing loop, so building it is never timed.
  const std::vector<uint8_t> &image = Image(at_end);
  for (auto _ : state) {
    // The offset is an output the benchmark does not read; only the found flag is kept live.
    UINT32 offset;
    benchmark::DoNotOptimize(FindPattern(image.data(), image.size(), kPattern, sizeof kPattern, &offset));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void MemmemBench(benchmark::State &state, bool at_end) {
  const std::vector<uint8_t> &image = Image(at_end);
  for (auto _ : state) benchmark::DoNotOptimize(memmem(image.data(), image.size(), kPattern, sizeof kPattern));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void ByteSumBench(benchmark::State &state) {
  const std::vector<uint8_t> &image = Image(false);
  for (auto _ : state) benchmark::DoNotOptimize(ImageByteSum(image.data(), image.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void MemcpyBench(benchmark::State &state) {
  const std::vector<uint8_t> &image = Image(false);
  // The destination is allocated once outside the loop, so only the copy is timed. ClobberMemory
  // makes the stores count as observable, so the copy is not elided.
  std::vector<uint8_t> copy(kBytes);
  for (auto _ : state) {
    memcpy(copy.data(), image.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

// The load step's single pass over the caller's image: the copy with its
// byte sum, and the same with the PFAT marker search over each step of it.
void CopyByteSumBench(benchmark::State &state) {
  const std::vector<uint8_t> &image = Image(false);
  std::vector<uint8_t> copy(kBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CopyImageByteSum32(copy.data(), image.data(), kBytes));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void CopyFindPatternBench(benchmark::State &state) {
  const std::vector<uint8_t> &image = Image(false);
  std::vector<uint8_t> copy(kBytes);
  // The marker is eight bytes, unlike kPattern, and is searched for in the absent-pattern image.
  // The offset and sum outputs are not read.
  const uint8_t marker[] = {'$', 'P', 'F', 'A', 'T', 'H', 'D', 'R'};
  for (auto _ : state) {
    UINT32 offset, sum;
    benchmark::DoNotOptimize(
        CopyImageFindPattern(copy.data(), image.data(), kBytes, marker, sizeof marker, &offset, &sum));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

// BENCHMARK_CAPTURE names the runs "FindPatternBench/absent" and so on, which are the keys main
// passes to PrintRatio.
BENCHMARK_CAPTURE(FindPatternBench, absent, false);
BENCHMARK_CAPTURE(MemmemBench, absent, false);
BENCHMARK_CAPTURE(FindPatternBench, at_end, true);
BENCHMARK_CAPTURE(MemmemBench, at_end, true);
BENCHMARK(ByteSumBench);
BENCHMARK(MemcpyBench);
BENCHMARK(CopyByteSumBench);
BENCHMARK(CopyFindPatternBench);

// Keeps each run's throughput for the ratios printed after the table.

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The routines measured give the reference routines' answers.
  for (bool at_end : {false, true}) {
    // Both images are checked, which also builds them before any timing.
    const std::vector<uint8_t> &image = Image(at_end);
    UINT32 offset = 0;
    BOOLEAN found = FindPattern(image.data(), image.size(), kPattern, sizeof kPattern, &offset);
    const void *reference = memmem(image.data(), image.size(), kPattern, sizeof kPattern);
    // The two searches agree only when both report a match, or both report none. A match must also
    // give the same address: image start plus offset must equal memmem's pointer, which is
    // 16,777,211 bytes in for the at_end image.
    if (found != (reference != nullptr) || (found && image.data() + offset != reference)) {
      fprintf(stderr, "FindPattern disagrees with memmem\n");
      return 1;
    }
  }
  unsigned sum = 0;
  // The unsigned total fits, with a maximum of 4,278,190,080. Its truncation to uint8_t checks
  // ImageByteSum as the sum modulo 256.
  for (uint8_t b : Image(false)) sum += b;
  if (ImageByteSum(Image(false).data(), kBytes) != static_cast<uint8_t>(sum)) {
    fprintf(stderr, "ImageByteSum disagrees with a byte loop\n");
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nThroughput ratios on 16 MB:\n");
  // The note is printed inside the parentheses after the two MB/s figures. A ratio above 1 means
  // FindPattern is faster.
  reporter.PrintRatio("FindPattern / memmem, absent:", "FindPatternBench/absent", "MemmemBench/absent",
                      ", target at least 0.50x");
  reporter.PrintRatio("FindPattern / memmem, at the end:", "FindPatternBench/at_end", "MemmemBench/at_end",
                      ", target at least 0.50x");
  reporter.PrintRatio("byte sum / memcpy:", "ByteSumBench", "MemcpyBench", ", target at least 0.50x");
  reporter.PrintRatio("copy with byte sum / memcpy:", "CopyByteSumBench", "MemcpyBench");
  // All three copy ratios share MemcpyBench as their reference from the same run.
  reporter.PrintRatio("copy, sum and marker search / memcpy:", "CopyFindPatternBench", "MemcpyBench");
  benchmark::Shutdown();
  return 0;
}
