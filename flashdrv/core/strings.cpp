/*
 * Implements the driver's memory, pool, page and string routines behind C linkage. The CHAR16 and
 * ASCII entry points are thin wrappers over one set of templates in an unnamed namespace, so both
 * character widths share each algorithm. Length, Copy and Compare read characters through
 * TextChar, so their text may lie at any address; the other templates index directly. Each
 * tokenizer keeps its scan position in a file-scope pointer, one per width, so interleaved scans
 * of different strings disturb each other. StrReplace allocates, and frees its input, only when
 * the result grows.
 */
#include "flashdrv/core/strings.h"

#include "flashdrv/core/driver.h"

namespace {

// Saved positions of the two tokenizers.
CHAR16 *StrTokNext;
CHAR8 *AsciiStrTokNext;

// Character value as an unsigned number, so differences of ASCII bytes above
// 0x7F are positive as they are for CHAR16.
inline UINTN CharValue(CHAR16 C) { return C; }
inline UINTN CharValue(CHAR8 C) { return (UINT8)C; }

template <class C>
UINTN Length(const C *String) {
  UINTN Count = 0;
  while (TextChar(String, Count) != 0) {
    Count++;
  }
  return Count;
}

// Stops after Count characters or at Source's terminator, whichever comes first, and always writes
// a terminator, so Destination needs room for one more; the wrappers pass (UINTN)-1 for no limit.
// Example: "abcdef" with Count 3 gives "abc".
template <class C>
C *Copy(C *Destination, const C *Source, UINTN Count) {
  UINTN Index = 0;
  for (; Index < Count && TextChar(Source, Index) != 0; Index++) {
    Destination[Index] = TextChar(Source, Index);
  }
  Destination[Index] = 0;
  return Destination;
}

template <class C>
INTN Compare(const C *String1, const C *String2) {
  // A terminator in String2 alone also stops the loop, since it then differs from String1's
  // character. Example: "ab" against "abc" ends at 0 and 'c', giving -99.
  while (TextChar(String1, 0) != 0 && TextChar(String1, 0) == TextChar(String2, 0)) {
    String1++;
    String2++;
  }
  return (INTN)CharValue(TextChar(String1, 0)) - (INTN)CharValue(TextChar(String2, 0));
}

// An empty Search is a prefix of anything. String's terminator mismatches any remaining Search
// character, so the scan never passes String's end.
template <class C>
bool StartsWith(const C *String, const C *Search) {
  for (; *Search != 0; String++, Search++) {
    if (*String != *Search) {
      return false;
    }
  }
  return true;
}

template <class C>
C *Find(const C *String, const C *Search) {
  // The terminator's position is tried too, so an empty Search matches at String itself even when
  // String is empty.
  for (;; String++) {
    if (StartsWith(String, Search)) {
      return const_cast<C *>(String);
    }
    if (*String == 0) {
      return nullptr;
    }
  }
}

template <class C>
C *ToLower(C *String) {
  for (C *P = String; *P != 0; P++) {
    if (*P >= 'A' && *P <= 'Z') {
      *P = (C)(*P - 'A' + 'a');
    }
  }
  return String;
}

// Example: "--ab-" with '-' gives Start 2, End 5 and then 4, and "ab" moved to the front. A string
// made only of Char becomes empty; Char 0 leaves String unchanged.
template <class C>
C *Trim(C *String, C Char) {
  UINTN Start = 0;
  while (String[Start] != 0 && String[Start] == Char) {
    Start++;
  }
  UINTN End = Start + Length(String + Start);
  while (End > Start && String[End - 1] == Char) {
    End--;
  }
  UINTN Index = 0;
  for (; Start + Index < End; Index++) {
    String[Index] = String[Start + Index];
  }
  String[Index] = 0;
  return String;
}

template <class C>
bool IsDelimiter(C Char, const C *Delimiters) {
  for (; *Delimiters != 0; Delimiters++) {
    if (*Delimiters == Char) {
      return true;
    }
  }
  return false;
}

// Next is cleared before any check, so after a refused or ended scan every NULL call returns NULL
// until a new String is given. The delimiter after a token is overwritten in place. Example: "a,b"
// with "," returns "a", then "b" with Next at the terminator, then NULL.
template <class C>
C *Tokenize(C *String, const C *Delimiters, C *&Next) {
  C *Start = String != nullptr ? String : Next;
  Next = nullptr;
  if (Start == nullptr || Delimiters == nullptr) {
    return nullptr;
  }
  C *End = Start;
  while (*End != 0 && !IsDelimiter(*End, Delimiters)) {
    End++;
  }
  if (End == Start) {
    return nullptr;
  }
  if (*End != 0) {
    *End = 0;
    Next = End + 1;
  } else {
    Next = End;
  }
  return Start;
}

// Non-overlapping occurrences are counted first, so nothing changes when there are none. Example:
// "aaa" with Search "aa" counts one, because the next search starts after the match.
template <class C>
EFI_STATUS Replace(C **String, const C *Search, const C *Replacement) {
  if (String == nullptr || *String == nullptr || Search == nullptr || Replacement == nullptr || *Search == 0) {
    return EFI_INVALID_PARAMETER;
  }
  C *Input = *String;
  const UINTN SearchLength = Length(Search);
  const UINTN ReplacementLength = Length(Replacement);
  UINTN Occurrences = 0;
  for (C *P = Find(Input, Search); P != nullptr; P = Find(P + SearchLength, Search)) {
    Occurrences++;
  }
  if (Occurrences == 0) {
    return EFI_SUCCESS;
  }

  C *Output = Input;
  // Example: "a-b-c" with "-" replaced by "--" needs 5 + 2 * 1 + 1 = 8 characters in the new
  // block.
  if (ReplacementLength > SearchLength) {
    const UINTN InputLength = Length(Input);
    const UINTN Growth = ReplacementLength - SearchLength;
    // The result can never exceed what memory holds; guard the arithmetic anyway.
    if (Occurrences > ((UINTN)-1 / sizeof(C) - InputLength - 1) / Growth) {
      return EFI_OUT_OF_RESOURCES;
    }
    Output = (C *)AllocateZeroPool((InputLength + Occurrences * Growth + 1) * sizeof(C));
    if (Output == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // Writing never overtakes reading in place, since the result is not longer.
  const C *Read = Input;
  C *Write = Output;
  // Matches are taken left to right, skipping past each one as the counting loop did, so a new
  // block is filled to exactly the size computed above.
  while (*Read != 0) {
    if (StartsWith(Read, Search)) {
      for (UINTN Index = 0; Index < ReplacementLength; Index++) {
        *Write++ = Replacement[Index];
      }
      Read += SearchLength;
    } else {
      *Write++ = *Read++;
    }
  }
  *Write = 0;

  // Only a grown result has a new block; the old block is then freed as pool, so *String must have
  // come from the pool in that case.
  if (Output != Input) {
    VOID *Old = Input;
    FreePoolAndNull(&Old);
    *String = Output;
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

// The update moves and compares whole images (up to 16 MB several times):
// these go to the memory routines, the C library's on the host and the
// word-wise ones of rt/ in the EFI images, not to byte loops.
VOID SetMemory(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length != 0) {
    __builtin_memset(Buffer, Value, Length);
  }
}

VOID CopyMemory(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Destination != Source && Length != 0) {
    __builtin_memmove(Destination, Source, Length);
  }
}

INTN CompareMemory(const VOID *Buffer1, const VOID *Buffer2, UINTN Length) {
  const UINT8 *Bytes1 = (const UINT8 *)Buffer1;
  const UINT8 *Bytes2 = (const UINT8 *)Buffer2;
  // Equal blocks (the common answer of a compare read) take one pass of the
  // memory routine; a difference is then found bytewise for its sign.
  if (Length == 0 || __builtin_memcmp(Bytes1, Bytes2, Length) == 0) {
    return 0;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes1[Index] != Bytes2[Index]) {
      // Bytes are unsigned here: 0x10 against 0xF0 gives 16 - 240 = -224.
      return (INTN)Bytes1[Index] - (INTN)Bytes2[Index];
    }
  }
  return 0;
}

VOID *AllocateZeroPool(UINTN Size) {
  VOID *Block = nullptr;
  // A missing boot services table, a failed call and a NULL block all return NULL; otherwise the
  // whole Size is cleared.
  if (gBS == nullptr || EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Block)) || Block == nullptr) {
    return nullptr;
  }
  SetMemory(Block, Size, 0);
  return Block;
}

VOID FreePoolAndNull(VOID **Pointer) {
  if (Pointer == nullptr || *Pointer == nullptr) {
    return;
  }
  if (gBS != nullptr) {
    gBS->FreePool(*Pointer);
  }
  *Pointer = nullptr;
}

VOID *AllocateFirmwareBuffer(UINTN Size, UINT64 MaxAddress) {
  if (gBS == nullptr || Size == 0) {
    return nullptr;
  }
  // Size is rounded up to whole pages and every page is cleared; a returned address of zero counts
  // as failure. Example: Size 5000 with 4 KiB pages gives 2 pages, 8192 bytes.
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Address = MaxAddress;
  if (EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Pages, &Address)) || Address == 0) {
    return nullptr;
  }
  VOID *Block = (VOID *)(UINTN)Address;
  SetMemory(Block, Pages * EFI_PAGE_SIZE, 0);
  return Block;
}

VOID FreeFirmwareBuffer(VOID **Pointer, UINTN Size) {
  if (Pointer == nullptr || *Pointer == nullptr) {
    return;
  }
  if (gBS != nullptr) {
    // The page count is recomputed from Size, so Size must round to the same count as at
    // allocation.
    gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)*Pointer, EFI_SIZE_TO_PAGES(Size));
  }
  *Pointer = nullptr;
}

UINTN StrLen(const CHAR16 *String) { return Length(String); }
// StrCpy and StrCat copy until Source's terminator; the n variants stop after Count characters and
// still terminate.
CHAR16 *StrCpy(CHAR16 *Destination, const CHAR16 *Source) { return Copy(Destination, Source, (UINTN)-1); }
CHAR16 *StrnCpy(CHAR16 *Destination, const CHAR16 *Source, UINTN Count) { return Copy(Destination, Source, Count); }
CHAR16 *StrCat(CHAR16 *Destination, const CHAR16 *Source) {
  Copy(Destination + Length(Destination), Source, (UINTN)-1);
  return Destination;
}
CHAR16 *StrnCat(CHAR16 *Destination, const CHAR16 *Source, UINTN Count) {
  Copy(Destination + Length(Destination), Source, Count);
  return Destination;
}
INTN StrCmp(const CHAR16 *String1, const CHAR16 *String2) { return Compare(String1, String2); }
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *Search) { return Find(String, Search); }
CHAR16 *StrToLower(CHAR16 *String) { return ToLower(String); }
CHAR16 *StrTrim(CHAR16 *String, CHAR16 Char) { return Trim(String, Char); }
CHAR16 *StrTok(CHAR16 *String, const CHAR16 *Delimiters) { return Tokenize(String, Delimiters, StrTokNext); }
EFI_STATUS StrReplace(CHAR16 **String, const CHAR16 *Search, const CHAR16 *Replacement) {
  return Replace(String, Search, Replacement);
}

UINTN AsciiStrLen(const CHAR8 *String) { return Length(String); }
CHAR8 *AsciiStrCpy(CHAR8 *Destination, const CHAR8 *Source) { return Copy(Destination, Source, (UINTN)-1); }
CHAR8 *AsciiStrnCpy(CHAR8 *Destination, const CHAR8 *Source, UINTN Count) { return Copy(Destination, Source, Count); }
CHAR8 *AsciiStrCat(CHAR8 *Destination, const CHAR8 *Source) {
  Copy(Destination + Length(Destination), Source, (UINTN)-1);
  return Destination;
}
CHAR8 *AsciiStrnCat(CHAR8 *Destination, const CHAR8 *Source, UINTN Count) {
  Copy(Destination + Length(Destination), Source, Count);
  return Destination;
}
INTN AsciiStrCmp(const CHAR8 *String1, const CHAR8 *String2) { return Compare(String1, String2); }
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *Search) { return Find(String, Search); }
CHAR8 *AsciiStrToLower(CHAR8 *String) { return ToLower(String); }
CHAR8 *AsciiStrTrim(CHAR8 *String, CHAR8 Char) { return Trim(String, Char); }
CHAR8 *AsciiStrTok(CHAR8 *String, const CHAR8 *Delimiters) { return Tokenize(String, Delimiters, AsciiStrTokNext); }
EFI_STATUS AsciiStrReplace(CHAR8 **String, const CHAR8 *Search, const CHAR8 *Replacement) {
  return Replace(String, Search, Replacement);
}

UINTN UnicodeToAscii(const CHAR16 *Source, CHAR8 *Destination) {
  UINTN Index = 0;
  // Each character is read before its byte is written, so narrowing in place
  // never overwrites a character that is still to be read.
  for (; Index < UNICODE_TO_ASCII_MAX_CHARS; Index++) {
    CHAR16 Char = Source[Index];
    if (Char == 0) {
      break;
    }
    Destination[Index] = (CHAR8)(Char & 0xFF);
  }
  // When the limit is reached the terminator lands at index UNICODE_TO_ASCII_MAX_CHARS, so
  // Destination needs that many bytes plus one.
  Destination[Index] = 0;
  return Index;
}

UINTN AsciiToUnicode(const CHAR8 *Source, CHAR16 *Destination) {
  UINTN Index = 0;
  for (; Index < ASCII_TO_UNICODE_MAX_CHARS && Source[Index] != 0; Index++) {
    Destination[Index] = (CHAR16)(UINT8)Source[Index];
  }
  Destination[Index] = 0;
  return Index;
}

UINTN HexStrToUintn(const CHAR16 *String) {
  if (String == nullptr || *String == 0) {
    return 0;
  }
  UINTN Value = 0;
  for (; *String != 0; String++) {
    UINTN Digit;
    if (*String >= '0' && *String <= '9') {
      Digit = *String - '0';
    } else if (*String >= 'A' && *String <= 'F') {
      Digit = *String - 'A' + 10;
    } else if (*String >= 'a' && *String <= 'f') {
      Digit = *String - 'a' + 10;
    } else {
      return 0;
    }
    // Refuses a digit that would shift set bits out of UINTN; leading zeros never trip it. Example
    // with a 64-bit UINTN: sixteen F digits fit, a seventeenth non-zero digit returns 0.
    if (Value > ((UINTN)-1 >> 4)) {
      return 0;
    }
    Value = (Value << 4) | Digit;
  }
  return Value;
}

UINTN BuildSignature(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Stored) {
  if (Buffer == nullptr || BufferSize == 0 || Stored == nullptr) {
    return 0;
  }
  // Example: BufferSize 4 and stored "#ABCD" copy "#AB", which becomes "$AB" with length 3.
  AsciiStrnCpy(Buffer, Stored, BufferSize - 1);
  if (Buffer[0] == '#') {
    Buffer[0] = '$';
  }
  return AsciiStrLen(Buffer);
}

}  // extern "C"
