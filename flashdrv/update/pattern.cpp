// Byte searches and the byte sum over whole images. Both run over up to 16 MB
// several times per update, so they work sixteen bytes at a time on x64 and a
// machine word at a time elsewhere; the answers are those of a plain
// byte-by-byte scan. No other driver code is used here.
#include "flashdrv/update/image.h"
#include "flashdrv/update/write_engine.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

#if defined(__x86_64__)
// Every x64 processor has SSE2; the EFI build leaves vector registers to the
// functions that ask for them. Sixteen starts per compare, two compares per
// step; Position + 31 <= Last on entry to each step keeps both loads (the
// second one Tail further on) inside the data. Returns where the scan
// stopped; *Found is the first match or stays kNotFound.
__attribute__((target("sse2"))) UINTN VectorScan(const UINT8 *Data, UINTN Position, UINTN Last, const UINT8 *Pattern,
                                                 UINTN PatternLength, UINT32 *Found) {
  const __m128i First = _mm_set1_epi8((char)Pattern[0]);
  const __m128i Final = _mm_set1_epi8((char)Pattern[PatternLength - 1]);
  const UINTN Tail = PatternLength - 1;
  while (*Found == kNotFound && Position + 31 <= Last) {
    const UINT8 *At = Data + Position;
    __m128i Low = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)At), First),
                                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(At + Tail)), Final));
    __m128i High = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(At + 16)), First),
                                 _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(At + 16 + Tail)), Final));
    UINT32 Candidates = (UINT32)_mm_movemask_epi8(Low) | ((UINT32)_mm_movemask_epi8(High) << 16);
    while (Candidates != 0) {
      UINTN Start = Position + (UINTN)__builtin_ctz(Candidates);
      if (MatchesAt(Data + Start, Pattern, PatternLength)) {
        *Found = (UINT32)Start;
        break;
      }
      Candidates &= Candidates - 1;
    }
    Position += 32;
  }
  return Position;
}

// The byte sum 64 bytes per step: each SAD against zero adds eight bytes
// into a 64-bit lane, which cannot overflow for any image. With kCopy the
// bytes summed are stored to Destination on the way, so one pass over the
// source serves the copy and the sum. Returns the bytes summed into *Sum (a
// multiple of 64).
template <bool kCopy>
__attribute__((target("sse2"))) UINTN VectorByteSum(UINT8 *Destination, const UINT8 *Data, UINTN Length, UINT64 *Sum) {
  const __m128i Zero = _mm_setzero_si128();
  __m128i Lanes0 = Zero, Lanes1 = Zero, Lanes2 = Zero, Lanes3 = Zero;
  UINTN Position = 0;
  for (; Length - Position >= 64; Position += 64) {
    const __m128i *At = (const __m128i *)(Data + Position);
    __m128i Bytes0 = _mm_loadu_si128(At), Bytes1 = _mm_loadu_si128(At + 1);
    __m128i Bytes2 = _mm_loadu_si128(At + 2), Bytes3 = _mm_loadu_si128(At + 3);
    if constexpr (kCopy) {
      __m128i *To = (__m128i *)(Destination + Position);
      _mm_storeu_si128(To, Bytes0);
      _mm_storeu_si128(To + 1, Bytes1);
      _mm_storeu_si128(To + 2, Bytes2);
      _mm_storeu_si128(To + 3, Bytes3);
    }
    Lanes0 = _mm_add_epi64(Lanes0, _mm_sad_epu8(Bytes0, Zero));
    Lanes1 = _mm_add_epi64(Lanes1, _mm_sad_epu8(Bytes1, Zero));
    Lanes2 = _mm_add_epi64(Lanes2, _mm_sad_epu8(Bytes2, Zero));
    Lanes3 = _mm_add_epi64(Lanes3, _mm_sad_epu8(Bytes3, Zero));
  }
  __m128i Lanes = _mm_add_epi64(_mm_add_epi64(Lanes0, Lanes1), _mm_add_epi64(Lanes2, Lanes3));
  alignas(16) UINT64 Halves[2];
  _mm_store_si128((__m128i *)Halves, Lanes);
  *Sum = Halves[0] + Halves[1];
  return Position;
}
#endif

// The sum of all bytes, modulo the machine word; with kCopy the bytes are
// also copied to Destination (which must not overlap Data) in the same pass.
template <bool kCopy>
UINTN WideByteSum(UINT8 *Destination, const UINT8 *Data, UINTN Length) {
  // Bytes are added into 16-bit lanes, two bytes per lane and word; a lane
  // takes 128 words before it could carry into its neighbour.
  constexpr UINTN kLaneMask = (~(UINTN)0 / 0xFFFF) * 0xFF;  // 0x00FF00FF...
  constexpr UINTN kWordsPerFold = 128;
  UINTN Sum = 0;
  UINTN Position = 0;
  if (Data == nullptr || (kCopy && Destination == nullptr)) {
    return 0;
  }
#if defined(__x86_64__)
  UINT64 VectorSum = 0;
  Position = VectorByteSum<kCopy>(Destination, Data, Length, &VectorSum);
  Sum = (UINTN)VectorSum;
#endif
  while (Length - Position >= kWordBytes) {
    UINTN Words = (Length - Position) / kWordBytes;
    if (Words > kWordsPerFold) {
      Words = kWordsPerFold;
    }
    UINTN Lanes = 0;
    for (UINTN Index = 0; Index < Words; Index++) {
      UINTN Word = LoadWord(Data + Position + Index * kWordBytes);
      if constexpr (kCopy) {
        __builtin_memcpy(Destination + Position + Index * kWordBytes, &Word, sizeof(Word));
      }
      Lanes += (Word & kLaneMask) + ((Word >> 8) & kLaneMask);
    }
    for (UINTN Shift = 0; Shift < kWordBytes * 8; Shift += 16) {
      Sum += (Lanes >> Shift) & 0xFFFF;
    }
    Position += Words * kWordBytes;
  }
  for (; Position < Length; Position++) {
    if constexpr (kCopy) {
      Destination[Position] = Data[Position];
    }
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
#if defined(__x86_64__)
      Position = VectorScan(Data, Position, Last, Pattern, PatternLength, &Found);
#endif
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

UINT8 ImageByteSum(const UINT8 *Data, UINTN Length) { return (UINT8)WideByteSum<false>(nullptr, Data, Length); }

UINT32 ImageByteSum32(const UINT8 *Data, UINTN Length) { return (UINT32)WideByteSum<false>(nullptr, Data, Length); }

UINT32 CopyImageByteSum32(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  return (UINT32)WideByteSum<true>(Destination, Source, Length);
}

BOOLEAN CopyImageFindPattern(UINT8 *Destination, const UINT8 *Source, UINTN Length, const UINT8 *Pattern,
                             UINTN PatternLength, UINT32 *Offset, UINT32 *Sum) {
  UINT32 Found = kNotFound;
  UINT32 Total = 0;
  if (Destination != nullptr && Source != nullptr) {
    // Each step is searched right after its copy, while it is in cache. A
    // search looks at the starts whose whole pattern is copied: those from
    // Searched up to Copied - PatternLength; a match that runs into the next
    // step is looked at once that step is copied.
    UINTN Copied = 0;
    UINTN Searched = 0;
    while (Copied < Length) {
      UINTN Step = Length - Copied < IMAGE_COPY_SEARCH_STEP ? Length - Copied : IMAGE_COPY_SEARCH_STEP;
      Total += CopyImageByteSum32(Destination + Copied, Source + Copied, Step);
      Copied += Step;
      if (Found == kNotFound && Pattern != nullptr && PatternLength != 0 && Copied >= PatternLength &&
          Searched <= kNotFound - 1) {
        UINT32 At = kNotFound;
        if (FindPattern(Destination + Searched, Copied - Searched, Pattern, PatternLength, &At) &&
            Searched + At <= kNotFound - 1) {
          Found = (UINT32)(Searched + At);
        }
        Searched = Copied - PatternLength + 1;
      }
    }
    // An empty pattern matches at the start, as FindPattern finds it.
    if (Pattern != nullptr && PatternLength == 0) {
      Found = 0;
    }
  }
  if (Offset != nullptr) {
    *Offset = Found;
  }
  if (Sum != nullptr) {
    *Sum = Total;
  }
  return Found != kNotFound;
}

}  // extern "C"
