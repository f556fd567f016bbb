// The RBU CRC and the 32-bit byte sum against their bitwise definitions, for
// every short length and start alignment, and a published check value; the
// copy that sums (and searches) in one pass against memcpy, a byte loop and
// FindPattern over the source, for lengths around the vector and word widths
// and the search step, start alignments of both buffers, and matches placed
// across step boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "flashdrv/update/image.h"
#include "flashdrv/update/write_engine.h"

namespace {

uint32_t BitwiseCrc(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto &b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(RbuCrc32, CheckValue) {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(RbuCrc32(text, sizeof text), 0x340BC6D9u);
  EXPECT_EQ(RbuCrc32(text, 0), 0xFFFFFFFFu);
}

// Both ways of computing it: the one chosen for this processor (folding
// where carry-less multiply exists, from 64 bytes on) and the tables. The
// lengths cross every folding boundary (16-byte blocks, 64-byte strides) at
// every start alignment.
TEST(RbuCrc32, BothPathsMatchTheBitwiseFormForEveryLengthAndStart) {
  if (!RbuCrc32Folds()) std::printf("note: this processor has no carry-less multiply; RbuCrc32 uses the tables\n");
  const struct {
    const char *name;
    uint32_t (*crc)(const UINT8 *, UINTN);
  } paths[] = {{"RbuCrc32", RbuCrc32}, {"RbuCrc32Table", RbuCrc32Table}};
  std::vector<uint8_t> bytes = RandomBytes(512, 7);
  std::vector<uint8_t> ones(512, 0xFF);
  std::vector<uint8_t> large = RandomBytes(1 << 20, 11);
  for (const auto &path : paths) {
    SCOPED_TRACE(path.name);
    for (const auto *data : {&bytes, &ones}) {
      for (size_t start = 0; start < 16; start++) {
        for (size_t length = 0; length <= 300; length++) {
          ASSERT_EQ(path.crc(data->data() + start, length), BitwiseCrc(data->data() + start, length))
              << "start " << start << ", length " << length;
        }
      }
    }
    EXPECT_EQ(path.crc(large.data() + 3, large.size() - 5), BitwiseCrc(large.data() + 3, large.size() - 5));
    EXPECT_EQ(path.crc(nullptr, 100), 0xFFFFFFFFu);
  }
}

TEST(ImageByteSum32, MatchesAByteLoop) {
  std::vector<uint8_t> bytes = RandomBytes(1 << 20, 13);
  std::vector<uint8_t> ones(1 << 20, 0xFF);
  for (const auto *data : {&bytes, &ones}) {
    for (size_t start : {0, 1, 3, 7}) {
      for (size_t length : {size_t{0}, size_t{1}, size_t{33}, data->size() - start}) {
        uint32_t sum = 0;
        for (size_t i = 0; i < length; i++) sum += (*data)[start + i];
        EXPECT_EQ(ImageByteSum32(data->data() + start, length), sum) << "start " << start << ", length " << length;
      }
    }
  }
}

constexpr size_t kStep = IMAGE_COPY_SEARCH_STEP;
constexpr uint8_t kGuard = 0xC5;
const uint8_t kMarker[] = {'$', 'P', 'F', 'A', 'T', 'H', 'D', 'R'};

uint32_t ByteLoopSum(const uint8_t *data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i++) sum += data[i];
  return sum;
}

// A destination with guard bytes on both sides of the copy.
struct Destination {
  std::vector<uint8_t> bytes;
  size_t start;
  Destination(size_t length, size_t alignment) : bytes(length + alignment + 64, kGuard), start(alignment) {}
  uint8_t *data() { return bytes.data() + start; }
  bool GuardsIntact(size_t length) const {
    for (size_t i = 0; i < bytes.size(); i++)
      if ((i < start || i >= start + length) && bytes[i] != kGuard) return false;
    return true;
  }
};

TEST(CopyImageByteSum32, CopiesAndSumsAsMemcpyAndAByteLoop) {
  const std::vector<uint8_t> random = RandomBytes(3 * kStep + 200, 7);
  const std::vector<uint8_t> ones(3 * kStep + 200, 0xFF);
  const size_t lengths[] = {0, 1, 7, 8, 15, 16, 63, 64, 65, 127, 1023, 2 * kStep + 77, 3 * kStep + 100};
  for (const auto *source : {&random, &ones}) {
    for (size_t from : {0, 1, 3, 8, 13}) {
      for (size_t to : {0, 1, 5, 16}) {
        for (size_t length : lengths) {
          Destination copy(length, to);
          uint32_t sum = CopyImageByteSum32(copy.data(), source->data() + from, length);
          EXPECT_EQ(sum, ByteLoopSum(source->data() + from, length)) << from << "/" << to << "/" << length;
          EXPECT_EQ(std::memcmp(copy.data(), source->data() + from, length), 0) << from << "/" << to << "/" << length;
          EXPECT_TRUE(copy.GuardsIntact(length)) << from << "/" << to << "/" << length;
        }
      }
    }
  }
}

TEST(CopyImageFindPattern, GivesFindPatternsAnswerTheCopyAndTheSum) {
  // Where marker copies go (offsets from the source's start; SIZE_MAX: none)
  // in a source of the given length.
  const struct {
    size_t length;
    std::vector<size_t> markers;
  } cases[] = {
      {0, {}},
      {5, {}},  // shorter than the marker
      {8, {0}},
      {9, {1}},
      {kStep, {kStep - 8}},                   // ends at the end of the first step
      {2 * kStep, {kStep - 7}},               // runs one byte into the second step
      {2 * kStep, {kStep - 1}},               // starts in the last byte of a step
      {2 * kStep + 3, {kStep}},               // starts a step
      {3 * kStep + 11, {2 * kStep - 4, 40}},  // two: the lower one counts
      {3 * kStep + 11, {3 * kStep + 3}},      // in the last, short step, at the very end
      {3 * kStep + 11, {}},
  };
  for (const auto &c : cases) {
    for (size_t from : {0, 3}) {
      std::vector<uint8_t> source = RandomBytes(c.length + from, static_cast<uint32_t>(c.length));
      for (size_t at : c.markers) std::memcpy(source.data() + from + at, kMarker, sizeof kMarker);
      UINT32 expected = 0;
      BOOLEAN expected_found = FindPattern(source.data() + from, c.length, kMarker, sizeof kMarker, &expected);
      for (size_t to : {0, 1}) {
        Destination copy(c.length, to);
        UINT32 offset = 0, sum = 0;
        BOOLEAN found =
            CopyImageFindPattern(copy.data(), source.data() + from, c.length, kMarker, sizeof kMarker, &offset, &sum);
        EXPECT_EQ(found, expected_found) << c.length << "/" << from << "/" << to;
        EXPECT_EQ(offset, expected) << c.length << "/" << from << "/" << to;
        EXPECT_EQ(sum, ByteLoopSum(source.data() + from, c.length)) << c.length;
        EXPECT_EQ(std::memcmp(copy.data(), source.data() + from, c.length), 0) << c.length << "/" << from << "/" << to;
        EXPECT_TRUE(copy.GuardsIntact(c.length)) << c.length;
      }
    }
  }
}

TEST(CopyImageFindPattern, EmptyAndMissingArgumentsAsFindPattern) {
  std::vector<uint8_t> source = RandomBytes(100, 3), copy(100);
  UINT32 offset = 0, sum = 1;
  EXPECT_TRUE(CopyImageFindPattern(copy.data(), source.data(), source.size(), kMarker, 0, &offset, &sum));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(sum, ByteLoopSum(source.data(), source.size()));
  EXPECT_FALSE(CopyImageFindPattern(copy.data(), nullptr, source.size(), kMarker, sizeof kMarker, &offset, &sum));
  EXPECT_EQ(offset, 0xFFFFFFFFu);
  EXPECT_EQ(sum, 0u);
}

}  // namespace
