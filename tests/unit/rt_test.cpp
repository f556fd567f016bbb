// The runtime cores behind the EFI images' memory routines and IA32 64-bit
// arithmetic helpers, checked against the host's native operations.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

// Operands around every boundary the long division treats differently:
// 32-bit fast path, dividend below divisor, top bits set, powers of two.
const std::vector<uint64_t> kEdgeValues = {
    0,
    1,
    2,
    3,
    7,
    10,
    0xFF,
    0xFFFF,
    0x7FFFFFFF,
    0x80000000,
    0xFFFFFFFF,
    0x100000000ULL,
    0x100000001ULL,
    0x1FFFFFFFFULL,
    0xFFFFFFFF00000000ULL,
    0x123456789ABCDEF0ULL,
    1000000000000000000ULL,
    0x7FFFFFFFFFFFFFFFULL,
    0x8000000000000000ULL,
    0x8000000000000001ULL,
    0xFFFFFFFFFFFFFFFEULL,
    0xFFFFFFFFFFFFFFFFULL,
};

// Operand pairs: every edge pair plus a deterministic spread of bit widths.
std::vector<std::pair<uint64_t, uint64_t>> OperandPairs() {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t a : kEdgeValues)
    for (uint64_t b : kEdgeValues) pairs.emplace_back(a, b);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  };
  for (int i = 0; i < 20000; i++) {
    uint64_t a = next() >> (next() % 64);
    uint64_t b = next() >> (next() % 64);
    pairs.emplace_back(a, b);
  }
  return pairs;
}

TEST(RuntimeArithmetic, UnsignedDivisionMatchesNative) {
  for (auto [a, b] : OperandPairs()) {
    if (b == 0) continue;
    ASSERT_EQ(RtDivU64(a, b), a / b) << a << " / " << b;
    ASSERT_EQ(RtRemU64(a, b), a % b) << a << " % " << b;
  }
}

TEST(RuntimeArithmetic, SignedDivisionMatchesNative) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (auto [ua, ub] : OperandPairs()) {
    const int64_t a = (int64_t)ua, b = (int64_t)ub;
    if (b == 0 || (a == min && b == -1)) continue;
    ASSERT_EQ(RtDivS64(a, b), a / b) << a << " / " << b;
    ASSERT_EQ(RtRemS64(a, b), a % b) << a << " % " << b;
  }
}

TEST(RuntimeArithmetic, MultiplyMatchesNative) {
  for (auto [a, b] : OperandPairs()) ASSERT_EQ(RtMul64(a, b), a * b) << a << " * " << b;
}

// Cases the divide instruction would fault on get a defined answer instead.
TEST(RuntimeArithmetic, ZeroDivisorAndOverflowAreDefined) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t dividend, divisor, quotient, remainder;
  } cases[] = {
      {5, 0, -1, 5},
      {-5, 0, -1, -5},
      {0, 0, -1, 0},
      {min, -1, min, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(RtDivS64(c.dividend, c.divisor), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(RtRemS64(c.dividend, c.divisor), c.remainder) << c.dividend << " % " << c.divisor;
  }
  EXPECT_EQ(RtDivU64(0x123456789ULL, 0), ~0ULL);
  EXPECT_EQ(RtRemU64(0x123456789ULL, 0), 0x123456789ULL);
}

// The IA32 shift helpers receive the whole count byte, so 64 and above occur.
TEST(RuntimeArithmetic, ShiftsCoverCountsBeyondWidth) {
  for (uint64_t v : kEdgeValues) {
    for (uint32_t n = 0; n < 256; n++) {
      const int64_t sv = (int64_t)v;
      const uint64_t shl = n < 64 ? v << n : 0;
      const uint64_t shr = n < 64 ? v >> n : 0;
      const int64_t sar = n < 64 ? sv >> n : (sv < 0 ? -1 : 0);
      ASSERT_EQ(RtShl64(v, n), shl) << v << " << " << n;
      ASSERT_EQ(RtShr64(v, n), shr) << v << " >> " << n;
      ASSERT_EQ(RtSar64(sv, n), sar) << sv << " >> " << n;
    }
  }
}

// Every alignment of source and destination and every overlap direction,
// with lengths that cover a head, whole words and a tail.
TEST(RuntimeMemory, CopyMatchesMemmoveForAnyOverlap) {
  constexpr size_t kSize = 96;
  for (size_t dst = 0; dst < 24; dst++) {
    for (size_t src = 0; src < 24; src++) {
      for (size_t len = 0; len + (dst > src ? dst : src) <= kSize && len <= 64; len++) {
        uint8_t actual[kSize], expected[kSize];
        for (size_t i = 0; i < kSize; i++) actual[i] = expected[i] = (uint8_t)(i * 7 + 1);
        RtCopyMem(actual + dst, actual + src, len);
        std::memmove(expected + dst, expected + src, len);
        ASSERT_EQ(0, std::memcmp(actual, expected, kSize)) << "dst " << dst << " src " << src << " len " << len;
      }
    }
  }
}

TEST(RuntimeMemory, SetFillsExactlyTheRange) {
  constexpr size_t kSize = 64;
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t len = 0; offset + len <= kSize; len++) {
      uint8_t buffer[kSize];
      std::memset(buffer, 0x11, kSize);
      RtSetMem(buffer + offset, len, 0xA7);
      for (size_t i = 0; i < kSize; i++) {
        const bool inside = i >= offset && i < offset + len;
        ASSERT_EQ(buffer[i], inside ? 0xA7 : 0x11) << "offset " << offset << " len " << len << " at " << i;
      }
    }
  }
}

// Bytes compare as unsigned values, and only the first difference counts.
TEST(RuntimeMemory, CompareOrdersUnsignedBytes) {
  struct Case {
    std::vector<uint8_t> left, right;
    size_t count;
    int sign;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0}, {{1, 2, 3}, {1, 2, 4}, 3, -1},       {{1, 2, 3}, {1, 2, 4}, 2, 0},
      {{0x80}, {0x7F}, 1, 1},       {{0x00, 0xFF}, {0x01, 0x00}, 2, -1}, {{5}, {9}, 0, 0},
  };
  for (const Case &c : cases) {
    const int32_t result = RtCompareMem(c.left.data(), c.right.data(), c.count);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << "count " << c.count;
  }
}

}  // namespace
