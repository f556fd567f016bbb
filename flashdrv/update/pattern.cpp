// Byte searches and the byte sum over whole images. Both run over up to 16 MB
// several times per update, so they work a machine word at a time; the answers
// are those of a plain byte-by-byte scan. No other driver code is used here.
#include "flashdrv/update/image.h"
#include "flashdrv/update/write_engine.h"

namespace {

constexpr UINTN kWordBytes = sizeof(UINTN);
constexpr UINTN kLowBytes = ~(UINTN)0 / 0xFF;  // 0x0101...01
constexpr UINTN kHighBits = kLowBytes * 0x80;  // 0x8080...80
constexpr UINT32 kNotFound = 0xFFFFFFFF;

// An unaligned little-endian word; the copy compiles to a single load.
inline UINTN LoadWord(const UINT8 *At) {
  UINTN Word;
  __builtin_memcpy(&Word, At, sizeof(Word));
  return Word;
}

// Byte index (from the low end) of the lowest set bit of a non-zero word.
inline UINTN LowestByte(UINTN Word) {
  if constexpr (sizeof(UINTN) == 8) {
    return (UINTN)__builtin_ctzll((unsigned long long)Word) / 8;
  } else {
    return (UINTN)__builtin_ctz((unsigned int)Word) / 8;
  }
}

// The high bit of every zero byte of Word is set in the result. Bytes above a
// zero byte may be flagged as well (the borrow runs upwards); they are only
// candidates and are checked in full.
inline UINTN ZeroBytes(UINTN Word) { return (Word - kLowBytes) & ~Word & kHighBits; }

inline BOOLEAN MatchesAt(const UINT8 *At, const UINT8 *Pattern, UINTN PatternLength) {
  for (UINTN Index = 0; Index < PatternLength; Index++) {
    if (At[Index] != Pattern[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// The first candidate start of a word, from Position on, at which the whole
// pattern matches; kNotFound when none does.
inline UINT32 FirstMatch(const UINT8 *Data, UINTN Position, UINTN Candidates, const UINT8 *Pattern,
                         UINTN PatternLength) {
  while (Candidates != 0) {
    UINTN Start = Position + LowestByte(Candidates);
    if (MatchesAt(Data + Start, Pattern, PatternLength)) {
      return (UINT32)Start;
    }
    Candidates &= Candidates - 1;
  }
  return kNotFound;
}

// The sum of all bytes, modulo the machine word.
UINTN WideByteSum(const UINT8 *Data, UINTN Length) {
  // Bytes are added into 16-bit lanes, two bytes per lane and word; a lane
  // takes 128 words before it could carry into its neighbour.
  constexpr UINTN kLaneMask = (~(UINTN)0 / 0xFFFF) * 0xFF;  // 0x00FF00FF...
  constexpr UINTN kWordsPerFold = 128;
  UINTN Sum = 0;
  UINTN Position = 0;
  if (Data == nullptr) {
    return 0;
  }
  while (Length - Position >= kWordBytes) {
    UINTN Words = (Length - Position) / kWordBytes;
    if (Words > kWordsPerFold) {
      Words = kWordsPerFold;
    }
    UINTN Lanes = 0;
    for (UINTN Index = 0; Index < Words; Index++) {
      UINTN Word = LoadWord(Data + Position + Index * kWordBytes);
      Lanes += (Word & kLaneMask) + ((Word >> 8) & kLaneMask);
    }
    for (UINTN Shift = 0; Shift < kWordBytes * 8; Shift += 16) {
      Sum += (Lanes >> Shift) & 0xFFFF;
    }
    Position += Words * kWordBytes;
  }
  for (; Position < Length; Position++) {
    Sum += Data[Position];
  }
  return Sum;
}

}  // namespace

extern "C" {

BOOLEAN FindPattern(const UINT8 *Data, UINTN Length, const UINT8 *Pattern, UINTN PatternLength, UINT32 *Offset) {
  UINT32 Found = kNotFound;
  if (Data != nullptr && Pattern != nullptr && PatternLength <= Length) {
    // Offsets are 32-bit: a scan never looks at a start beyond the largest one.
    UINTN Last = Length - PatternLength;
    if (Last > kNotFound - 1) {
      Last = kNotFound - 1;
    }
    UINTN Position = 0;
    if (PatternLength != 0) {
      // A start is a candidate when its first and its last byte both match:
      // one word holds the first bytes of kWordBytes starts, a second word
      // loaded PatternLength - 1 further on holds their last bytes.
      const UINTN First = kLowBytes * Pattern[0];
      const UINTN Final = kLowBytes * Pattern[PatternLength - 1];
      const UINTN Tail = PatternLength - 1;
      // Four words per step: their candidates are tested together, and only
      // a step with any candidate looks at each word in order.
      constexpr UINTN kStep = 4 * kWordBytes;
      while (Found == kNotFound && Position + kStep - 1 <= Last) {
        const UINT8 *At = Data + Position;
        UINTN Words[4];
        for (UINTN Index = 0; Index < 4; Index++) {
          const UINT8 *Word = At + Index * kWordBytes;
          Words[Index] = ZeroBytes((LoadWord(Word) ^ First) | (LoadWord(Word + Tail) ^ Final));
        }
        if ((Words[0] | Words[1] | Words[2] | Words[3]) != 0) {
          for (UINTN Index = 0; Index < 4 && Found == kNotFound; Index++) {
            Found = FirstMatch(Data, Position + Index * kWordBytes, Words[Index], Pattern, PatternLength);
          }
        }
        Position += kStep;
      }
      while (Found == kNotFound && Position + kWordBytes - 1 <= Last) {
        UINTN Candidates = ZeroBytes((LoadWord(Data + Position) ^ First) | (LoadWord(Data + Position + Tail) ^ Final));
        Found = FirstMatch(Data, Position, Candidates, Pattern, PatternLength);
        Position += kWordBytes;
      }
    }
    for (; Found == kNotFound && Position <= Last; Position++) {
      if (MatchesAt(Data + Position, Pattern, PatternLength)) {
        Found = (UINT32)Position;
      }
    }
  }
  if (Offset != nullptr) {
    *Offset = Found;
  }
  return Found != kNotFound;
}

BOOLEAN FindBvdt(const UINT8 *Image, UINTN Size, UINT32 *Offset) {
  // Built at run time, so that the driver's own image never holds the signature.
  volatile UINT8 Signature[5];
  Signature[0] = '$';
  Signature[1] = 'B';
  Signature[2] = 'V';
  Signature[3] = 'D';
  Signature[4] = 'T';
  UINT8 Pattern[5];
  for (UINTN Index = 0; Index < sizeof(Pattern); Index++) {
    Pattern[Index] = Signature[Index];
  }
  return FindPattern(Image, Size, Pattern, sizeof(Pattern), Offset);
}

UINT8 ImageByteSum(const UINT8 *Data, UINTN Length) { return (UINT8)WideByteSum(Data, Length); }

UINT32 ImageByteSum32(const UINT8 *Data, UINTN Length) { return (UINT32)WideByteSum(Data, Length); }

}  // extern "C"
