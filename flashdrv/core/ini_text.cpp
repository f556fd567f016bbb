// The platform.ini text: comment removal, normalisation, and the lookups of
// sections and keys in the normalised copy.
#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"

namespace {

constexpr CHAR8 kLineFeed = '\n';
constexpr CHAR8 kCarriageReturn = '\r';
constexpr CHAR8 kBlank = ' ';
constexpr CHAR8 kCommentMark = ';';
constexpr CHAR8 kSectionOpen = '[';
constexpr CHAR8 kAssign = '=';

// Length of the line starting at Text (line feed excluded).
UINT32 LineLength(const CHAR8 *Text, UINT32 Remaining) {
  UINT32 Length = 0;
  while (Length < Remaining && Text[Length] != kLineFeed) {
    Length++;
  }
  return Length;
}

// Lower-cases up to the first '=', trims blanks at both ends and removes
// every run of blanks that touches an '='; writes the line to Output and
// returns its length. Output holds at least Length bytes.
UINT32 NormalizeLine(const CHAR8 *Line, UINT32 Length, CHAR8 *Output) {
  UINT32 Begin = 0;
  UINT32 End = Length;
  while (Begin < End && Line[Begin] == kBlank) {
    Begin++;
  }
  while (End > Begin && Line[End - 1] == kBlank) {
    End--;
  }
  BOOLEAN SeenAssign = FALSE;
  UINT32 Written = 0;
  for (UINT32 Index = Begin; Index < End;) {
    if (Line[Index] == kBlank) {
      UINT32 RunEnd = Index;
      while (RunEnd < End && Line[RunEnd] == kBlank) {
        RunEnd++;
      }
      // Blanks next to '=' go; all others stay.
      const BOOLEAN TouchesAssign =
          (Written > 0 && Output[Written - 1] == kAssign) || (RunEnd < End && Line[RunEnd] == kAssign);
      if (!TouchesAssign) {
        for (; Index < RunEnd; Index++) {
          Output[Written++] = kBlank;
        }
      }
      Index = RunEnd;
      continue;
    }
    CHAR8 Char = Line[Index++];
    if (Char == kAssign) {
      SeenAssign = TRUE;
    } else if (!SeenAssign && Char >= 'A' && Char <= 'Z') {
      Char = (CHAR8)(Char - 'A' + 'a');
    }
    Output[Written++] = Char;
  }
  return Written;
}

// Copies Name lower-cased between Prefix and Suffix into Buffer; FALSE when
// it does not fit.
BOOLEAN BuildSearchText(CHAR8 *Buffer, UINTN BufferSize, CHAR8 Prefix, const CHAR8 *Name, CHAR8 Suffix) {
  UINTN Length = 0;
  if (Prefix != '\0') {
    Buffer[Length++] = Prefix;
  }
  for (; *Name != '\0'; Name++) {
    if (Length + 2 >= BufferSize) {
      return FALSE;
    }
    CHAR8 Char = *Name;
    Buffer[Length++] = (Char >= 'A' && Char <= 'Z') ? (CHAR8)(Char - 'A' + 'a') : Char;
  }
  Buffer[Length++] = Suffix;
  Buffer[Length] = '\0';
  return TRUE;
}

}  // namespace

extern "C" {

UINT32 IniRemoveCommentLines(CHAR8 *Text, UINT32 Size) {
  UINT32 Written = 0;
  for (UINT32 Start = 0; Start < Size;) {
    const UINT32 Length = LineLength(Text + Start, Size - Start);
    const UINT32 WithFeed = Start + Length < Size ? Length + 1 : Length;
    if (Length == 0 || Text[Start] != kCommentMark) {
      CopyMemory(Text + Written, Text + Start, WithFeed);
      Written += WithFeed;
    }
    Start += WithFeed;
  }
  return Written;
}

UINT32 IniNormalizeText(const CHAR8 *Text, UINT32 Size, CHAR8 *Output) {
  UINT32 Written = 0;
  for (UINT32 Start = 0; Start < Size;) {
    const UINT32 Length = LineLength(Text + Start, Size - Start);
    Written += NormalizeLine(Text + Start, Length, Output + Written);
    Output[Written++] = kLineFeed;
    Start += Length + 1;
  }
  return Written;
}

const CHAR8 *IniFindText(const CHAR8 *Begin, const CHAR8 *End, const CHAR8 *Search) {
  const UINTN SearchLength = AsciiStrLen(Search);
  if (End < Begin || (UINTN)(End - Begin) < SearchLength) {
    return nullptr;
  }
  if (SearchLength == 0) {
    return Begin;
  }
  // The first byte rules out nearly every position without a call.
  for (const CHAR8 *At = Begin; At + SearchLength <= End; At++) {
    if (*At == *Search && CompareMemory(At, Search, SearchLength) == 0) {
      return At;
    }
  }
  return nullptr;
}

UINT64 IniParseDecimal(const CHAR8 *Text) {
  while (*Text == kBlank) {
    Text++;
  }
  UINT64 Value = 0;
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    const UINT64 Digit = (UINT64)(*Text - '0');
    if (Value > (~(UINT64)0 - Digit) / 10) {
      return ~(UINT64)0;
    }
    Value = Value * 10 + Digit;
  }
  return Value;
}

BOOLEAN IniHasSection(const CHAR8 *Section) {
  CHAR8 Header[INI_NAME_BYTES];
  if (g_pbyIniBuffer == nullptr || Section == nullptr ||
      !BuildSearchText(Header, sizeof(Header), kSectionOpen, Section, ']')) {
    return FALSE;
  }
  return IniFindText(g_pbyIniBuffer, g_pbyIniBuffer + g_dwIniBufferSize, Header) != nullptr;
}

BOOLEAN IniGetString(const CHAR8 *Section, const CHAR8 *Key, CHAR8 Value[INI_VALUE_BYTES]) {
  CHAR8 Header[INI_NAME_BYTES];
  CHAR8 KeyAssign[INI_NAME_BYTES];
  if (g_pbyIniBuffer == nullptr || Section == nullptr || Key == nullptr ||
      !BuildSearchText(Header, sizeof(Header), kSectionOpen, Section, ']') ||
      !BuildSearchText(KeyAssign, sizeof(KeyAssign), '\0', Key, kAssign)) {
    return FALSE;
  }
  const CHAR8 *TextEnd = g_pbyIniBuffer + g_dwIniBufferSize;
  const CHAR8 *SectionAt = IniFindText(g_pbyIniBuffer, TextEnd, Header);
  if (SectionAt == nullptr) {
    LogPrint(LOG_LEVEL_DETAIL, u"NOT found %a\n", Header);
    return FALSE;
  }
  // The section's keys end where the next section begins.
  const CHAR8 *SectionBody = SectionAt + AsciiStrLen(Header);
  const CHAR8 *SectionEnd = SectionBody;
  while (SectionEnd < TextEnd && *SectionEnd != kSectionOpen) {
    SectionEnd++;
  }
  const CHAR8 *KeyAt = IniFindText(SectionBody, SectionEnd, KeyAssign);
  if (KeyAt == nullptr) {
    LogPrint(LOG_LEVEL_DETAIL, u"NOT found %a\n", KeyAssign);
    return FALSE;
  }

  // The line from the key on, cut at its carriage return and at the value's
  // capacity.
  CHAR8 Line[INI_VALUE_BYTES];
  UINTN Length = 0;
  while (KeyAt + Length < TextEnd && Length < INI_VALUE_BYTES - 1 && KeyAt[Length] != kLineFeed &&
         KeyAt[Length] != kCarriageReturn && KeyAt[Length] != '\0') {
    Line[Length] = KeyAt[Length];
    Length++;
  }
  Line[Length] = '\0';

  // Runs of '=' separate pieces; the second piece is the value, so a value
  // ends at its own first '='. A named key starts the line, so its value
  // follows the first run. An empty key matches the '=' of some assignment:
  // what follows belongs to that other key and never counts as a value.
  UINTN Index = 0;
  while (Index < Length && Line[Index] != kAssign) {
    Index++;
  }
  while (Index < Length && Line[Index] == kAssign) {
    Index++;
  }
  UINTN ValueEnd = Index;
  while (ValueEnd < Length && Line[ValueEnd] != kAssign) {
    ValueEnd++;
  }
  if (ValueEnd == Index || Key[0] == '\0') {
    LogPrint(LOG_LEVEL_DETAIL, u"value=NULL\n");
    return FALSE;
  }
  CopyMemory(Value, Line + Index, ValueEnd - Index);
  Value[ValueEnd - Index] = '\0';
  return TRUE;
}

UINT32 IniGetInteger(const CHAR8 *Section, const CHAR8 *Key, UINT32 Default) {
  CHAR8 Value[INI_VALUE_BYTES];
  if (!IniGetString(Section, Key, Value)) {
    return Default;
  }
  return (UINT32)IniParseDecimal(Value);
}

}  // extern "C"
