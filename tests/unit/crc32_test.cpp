// The RBU CRC and the 32-bit byte sum against their bitwise definitions, for
// every short length and start alignment, and a published check value.
#include <gtest/gtest.h>

#include <cstdint>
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

TEST(RbuCrc32, MatchesTheBitwiseFormForEveryShortLengthAndStart) {
  std::vector<uint8_t> bytes = RandomBytes(64, 7);
  for (size_t start = 0; start < 8; start++) {
    for (size_t length = 0; length <= 33; length++) {
      EXPECT_EQ(RbuCrc32(bytes.data() + start, length), BitwiseCrc(bytes.data() + start, length))
          << "start " << start << ", length " << length;
    }
  }
  std::vector<uint8_t> large = RandomBytes(1 << 20, 11);
  EXPECT_EQ(RbuCrc32(large.data() + 3, large.size() - 5), BitwiseCrc(large.data() + 3, large.size() - 5));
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
