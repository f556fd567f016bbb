// The CRC-32 of RBU containers: reflected, polynomial 0x04C11DB7 (0xEDB88320
// reflected), initial value all ones and no final inversion. It runs over up
// to 16 MB twice per update. On x64 processors with carry-less multiply it
// folds 64 bytes per step; everywhere else it works sixteen bytes per step
// from sixteen tables (slicing). Both give the answers of the bitwise
// definition. No other driver code is used here.
#include "flashdrv/update/write_engine.h"

#if defined(__x86_64__)
#include <smmintrin.h>
#include <wmmintrin.h>
#endif

namespace {

constexpr UINT32 kReflectedPolynomial = 0xEDB88320;
constexpr UINTN kSlices = 16;

struct CRC_TABLES {
  UINT32 Entry[kSlices][256];
};

// Table 0 is the usual byte table; table k advances a byte through k more
// zero bytes, so sixteen lookups fold sixteen bytes at once.
constexpr CRC_TABLES BuildTables() {
  CRC_TABLES Tables{};
  for (UINT32 Byte = 0; Byte < 256; Byte++) {
    UINT32 Crc = Byte;
    for (UINT32 Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ ((Crc & 1) != 0 ? kReflectedPolynomial : 0);
    }
    Tables.Entry[0][Byte] = Crc;
  }
  for (UINTN Slice = 1; Slice < kSlices; Slice++) {
    for (UINT32 Byte = 0; Byte < 256; Byte++) {
      UINT32 Previous = Tables.Entry[Slice - 1][Byte];
      Tables.Entry[Slice][Byte] = (Previous >> 8) ^ Tables.Entry[0][Previous & 0xFF];
    }
  }
  return Tables;
}

constexpr CRC_TABLES kTables = BuildTables();
static_assert(kTables.Entry[0][1] == 0x77073096 && kTables.Entry[0][255] == 0x2D02EF8D);

inline UINT32 Load32(const UINT8 *At) {
  UINT32 Value;
  __builtin_memcpy(&Value, At, sizeof(Value));
  return Value;
}

inline UINT32 Lookup(UINTN Slice, UINT32 Word, UINT32 Shift) { return kTables.Entry[Slice][(Word >> Shift) & 0xFF]; }

// Continues the CRC register Crc over Length bytes.
UINT32 TableUpdate(UINT32 Crc, const UINT8 *At, UINTN Length) {
  // The slices read little-endian words, which every target of the driver is.
  while (Length >= kSlices) {
    UINT32 Word0 = Load32(At) ^ Crc;
    UINT32 Word1 = Load32(At + 4);
    UINT32 Word2 = Load32(At + 8);
    UINT32 Word3 = Load32(At + 12);
    Crc = Lookup(15, Word0, 0) ^ Lookup(14, Word0, 8) ^ Lookup(13, Word0, 16) ^ Lookup(12, Word0, 24) ^
          Lookup(11, Word1, 0) ^ Lookup(10, Word1, 8) ^ Lookup(9, Word1, 16) ^ Lookup(8, Word1, 24) ^
          Lookup(7, Word2, 0) ^ Lookup(6, Word2, 8) ^ Lookup(5, Word2, 16) ^ Lookup(4, Word2, 24) ^
          Lookup(3, Word3, 0) ^ Lookup(2, Word3, 8) ^ Lookup(1, Word3, 16) ^ Lookup(0, Word3, 24);
    At += kSlices;
    Length -= kSlices;
  }
  while (Length-- > 0) {
    Crc = (Crc >> 8) ^ kTables.Entry[0][(Crc ^ *At++) & 0xFF];
  }
  return Crc;
}

#if defined(__x86_64__)

// Folding. A 16-byte block loaded little-endian holds the message bits in
// the CRC's order: bit k is the coefficient of x^(127 - k) of the block. Its
// low quadword H and high quadword L stand for H x^64 + L. Moving the block
// D bits further along the message multiplies it by x^D, and modulo P that
// is H (x^(64+D) mod P) + L (x^D mod P): two carry-less multiplies of 64 by
// 32 bits. In this bit order a carry-less multiply yields the product times
// x, so each constant is taken one power lower.
constexpr UINT32 kPolynomial = 0x04C11DB7;

constexpr UINT64 ReflectedPowerModP(UINT32 Power) {
  UINT32 Remainder = 1;  // x^0, bit i = coefficient of x^i
  for (UINT32 Step = 0; Step < Power; Step++) {
    Remainder = (Remainder << 1) ^ ((Remainder & 0x80000000u) != 0 ? kPolynomial : 0);
  }
  UINT64 Reflected = 0;
  for (UINT32 Bit = 0; Bit < 32; Bit++) {
    Reflected |= (UINT64)((Remainder >> Bit) & 1) << (63 - Bit);
  }
  return Reflected;
}

constexpr UINTN kFoldLanes = 4;
constexpr UINTN kBlockBytes = 16;
constexpr UINTN kStrideBytes = kFoldLanes * kBlockBytes;
// Four blocks ahead (512 bits) and one block ahead (128 bits).
constexpr UINT64 kFold512High = ReflectedPowerModP(512 + 64 - 1);
constexpr UINT64 kFold512Low = ReflectedPowerModP(512 - 1);
constexpr UINT64 kFold128High = ReflectedPowerModP(128 + 64 - 1);
constexpr UINT64 kFold128Low = ReflectedPowerModP(128 - 1);

// 0 unknown, 1 tables, 2 folding.
constinit UINT8 mCrcPath = 0;

BOOLEAN ProcessorFolds() {
  if (mCrcPath == 0) {
    UINT32 Eax = 1, Ebx, Ecx = 0, Edx;
    __asm__ volatile("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
    constexpr UINT32 kPclmulqdq = 1u << 1;
    constexpr UINT32 kSse41 = 1u << 19;
    mCrcPath = (Ecx & (kPclmulqdq | kSse41)) == (kPclmulqdq | kSse41) ? 2 : 1;
  }
  return mCrcPath == 2;
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i Block, __m128i Constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(Block, Constants, 0x00), _mm_clmulepi64_si128(Block, Constants, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load128(const UINT8 *At) {
  return _mm_loadu_si128((const __m128i *)At);
}

// Length is at least kStrideBytes. Returns the CRC register over Data.
__attribute__((target("pclmul,sse4.1"))) UINT32 FoldingUpdate(UINT32 Crc, const UINT8 *At, UINTN Length) {
  const __m128i By512 = _mm_set_epi64x((INT64)kFold512Low, (INT64)kFold512High);
  const __m128i By128 = _mm_set_epi64x((INT64)kFold128Low, (INT64)kFold128High);
  // The register's start value joins the message's first 32 bits.
  __m128i Lane0 = _mm_xor_si128(Load128(At), _mm_cvtsi32_si128((INT32)Crc));
  __m128i Lane1 = Load128(At + 16);
  __m128i Lane2 = Load128(At + 32);
  __m128i Lane3 = Load128(At + 48);
  At += kStrideBytes;
  Length -= kStrideBytes;
  while (Length >= kStrideBytes) {
    Lane0 = _mm_xor_si128(Fold(Lane0, By512), Load128(At));
    Lane1 = _mm_xor_si128(Fold(Lane1, By512), Load128(At + 16));
    Lane2 = _mm_xor_si128(Fold(Lane2, By512), Load128(At + 32));
    Lane3 = _mm_xor_si128(Fold(Lane3, By512), Load128(At + 48));
    At += kStrideBytes;
    Length -= kStrideBytes;
  }
  __m128i Sum = _mm_xor_si128(Fold(Lane0, By128), Lane1);
  Sum = _mm_xor_si128(Fold(Sum, By128), Lane2);
  Sum = _mm_xor_si128(Fold(Sum, By128), Lane3);
  while (Length >= kBlockBytes) {
    Sum = _mm_xor_si128(Fold(Sum, By128), Load128(At));
    At += kBlockBytes;
    Length -= kBlockBytes;
  }
  // What is left is a 16-byte message of its own (register 0), then the tail.
  alignas(16) UINT8 Rest[kBlockBytes];
  _mm_store_si128((__m128i *)Rest, Sum);
  return TableUpdate(TableUpdate(0, Rest, kBlockBytes), At, Length);
}

#endif

}  // namespace

extern "C" {

UINT32 RbuCrc32Table(const UINT8 *Data, UINTN Length) {
  return Data == nullptr ? 0xFFFFFFFF : TableUpdate(0xFFFFFFFF, Data, Length);
}

BOOLEAN RbuCrc32Folds(VOID) {
#if defined(__x86_64__)
  return ProcessorFolds();
#else
  return FALSE;
#endif
}

UINT32 RbuCrc32(const UINT8 *Data, UINTN Length) {
#if defined(__x86_64__)
  if (Data != nullptr && Length >= kStrideBytes && ProcessorFolds()) {
    return FoldingUpdate(0xFFFFFFFF, Data, Length);
  }
#endif
  return RbuCrc32Table(Data, Length);
}

}  // extern "C"
