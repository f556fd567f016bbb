// The CRC-32 of RBU containers: reflected, polynomial 0x04C11DB7 (0xEDB88320
// reflected), initial value all ones and no final inversion. It runs over up
// to 16 MB twice per update, so it works sixteen bytes per step from sixteen
// tables (slicing); the answers are those of the bitwise definition. No other
// driver code is used here.
#include "flashdrv/update/write_engine.h"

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

}  // namespace

extern "C" {

UINT32 RbuCrc32(const UINT8 *Data, UINTN Length) {
  UINT32 Crc = 0xFFFFFFFF;
  if (Data == nullptr) {
    return Crc;
  }
  const UINT8 *At = Data;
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

}  // extern "C"
