// The RBU CRC and the 32-bit byte sum against their bitwise definitions, for
// every short length and start alignment, and a published check value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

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

}  // namespace
