// The one formatter behind every console and log text.
#include <stdarg.h>

#include "flashdrv/core/format_conversion.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"

namespace {

// Numbers never take more columns than this, whatever width is asked.
constexpr UINTN kMaxNumberWidth = 29;
// Guards the width parser against overflow; the output capacity bounds the rest.
constexpr UINTN kMaxWidth = 0x10000;
// FormatAsciiString widens at most this many format characters, and its Work buffer holds at most
// this many output characters, so longer ASCII formats and results are cut.
constexpr UINTN kAsciiFormatChars = 320;

// Printed in place of a null string, GUID or time pointer, and padded to the requested width like
// any other text.
constexpr CHAR16 kNullString[] = u"<null string>";
constexpr CHAR16 kHexDigits[] = u"0123456789ABCDEF";

// One entry of the %r name table; StatusName returns the first entry whose status is equal.
struct STATUS_NAME {
  EFI_STATUS Status;
  const CHAR16 *Name;
};

// Error values carry the native error bit, so they match on IA32 and x64 alike.
constexpr STATUS_NAME kStatusNames[] = {
    {EFI_SUCCESS, u"Success"},
    {EFI_WARN_UNKNOWN_GLYPH, u"Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, u"Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, u"Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, u"Warning Buffer Too Small"},
    {EFI_LOAD_ERROR, u"Load Error"},
    {EFI_INVALID_PARAMETER, u"Invalid Parameter"},
    {EFI_UNSUPPORTED, u"Unsupported"},
    {EFI_BAD_BUFFER_SIZE, u"Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, u"Buffer Too Small"},
    {EFI_NOT_READY, u"Not Ready"},
    {EFI_DEVICE_ERROR, u"Device Error"},
    {EFI_WRITE_PROTECTED, u"Write Protected"},
    {EFI_OUT_OF_RESOURCES, u"Out of Resources"},
    {EFI_VOLUME_CORRUPTED, u"Volume Corrupt"},
    {EFI_VOLUME_FULL, u"Volume Full"},
    {EFI_NO_MEDIA, u"No Media"},
    {EFI_MEDIA_CHANGED, u"Media changed"},
    {EFI_NOT_FOUND, u"Not Found"},
    {EFI_ACCESS_DENIED, u"Access Denied"},
    {EFI_NO_RESPONSE, u"No Response"},
    {EFI_NO_MAPPING, u"No mapping"},
    {EFI_TIMEOUT, u"Time out"},
    {EFI_NOT_STARTED, u"Not started"},
    {EFI_ALREADY_STARTED, u"Already started"},
    {EFI_ABORTED, u"Aborted"},
    {EFI_ICMP_ERROR, u"ICMP Error"},
    {EFI_TFTP_ERROR, u"TFTP Error"},
    {EFI_PROTOCOL_ERROR, u"Protocol Error"},
};

// Output position in a caller's buffer; everything past the capacity is dropped.
struct OUTPUT {
  CHAR16 *Buffer;
  // One less than the buffer's characters, so FormatStringV always has a slot left for the
  // terminator.
  UINTN Capacity;  // characters, terminator excluded
  // Never passes Capacity, because Put and Repeat both check it first.
  UINTN Count;

  // Cannot wrap below zero, since Count stays at or under Capacity.
  UINTN Room() const { return Capacity - Count; }
  void Put(CHAR16 Char) {
    if (Count < Capacity) {
      Buffer[Count++] = Char;
    }
  }
  void Repeat(CHAR16 Char, UINTN Times) {
    for (; Times > 0 && Count < Capacity; Times--) {
      Buffer[Count++] = Char;
    }
  }
};

inline CHAR16 Widen(CHAR16 Char) { return Char; }
// Goes through UINT8 so a byte above 0x7F keeps its own code point instead of a sign-extended
// value.
inline CHAR16 Widen(CHAR8 Char) { return (UINT8)Char; }

// Text of a string conversion, followed by blanks up to Width.
template <class C>
void PutText(OUTPUT &Out, const C *Text, UINTN Width) {
  if (Text == nullptr) {
    PutText(Out, kNullString, Width);
    return;
  }
  UINTN Length = 0;
  // Copying stops at a full buffer, so Length counts only characters actually written. The text is
  // left-aligned, so "ab" at width 5 gives "ab" and three blanks.
  for (; TextChar(Text, Length) != 0 && Out.Room() > 0; Length++) {
    Out.Put(Widen(TextChar(Text, Length)));
  }
  if (Length < Width) {
    Out.Repeat(' ', Width - Length);
  }
}

struct NUMBER_FORMAT {
  bool Hex;
  bool Commas;
  // Set by '-', which drops padding entirely rather than moving it to the right.
  bool LeftJustify;  // no fill at all
  CHAR16 Fill;
  UINTN Width;
};

void PutNumber(OUTPUT &Out, UINT64 Value, bool Negative, const NUMBER_FORMAT &Format) {
  // A UINT64 has at most 20 decimal digits, and commas add at most 6 more, so 26 slots are needed;
  // hex needs 16.
  CHAR16 Digits[32];  // least significant first; 20 digits and 6 separators at most
  UINTN Count = 0;
  UINTN Group = 0;
  do {
    if (Format.Hex) {
      Digits[Count++] = kHexDigits[Value & 0xF];
      Value >>= 4;
    } else {
      // The separator goes in only before another digit, so no comma ever leads. For 1234567,
      // Digits holds "765,432,1", which prints reversed as "1,234,567".
      if (Format.Commas && Group == 3) {
        Digits[Count++] = ',';
        Group = 0;
      }
      // The first ten hex digits double as the decimal digits.
      Digits[Count++] = kHexDigits[Value % 10];
      Value /= 10;
      Group++;
    }
  } while (Value != 0);

  const UINTN Length = Count + (Negative ? 1 : 0);
  const UINTN Width = Format.Width < kMaxNumberWidth ? Format.Width : kMaxNumberWidth;
  // For -42 at width 6, Length is 3 and Padding is 3. Zero fill gives "-00042", because the zeros
  // follow the sign; blank fill gives "   -42".
  const UINTN Padding = (!Format.LeftJustify && Width > Length) ? Width - Length : 0;
  if (Format.Fill != '0') {
    Out.Repeat(' ', Padding);
  }
  if (Negative) {
    Out.Put('-');
  }
  if (Format.Fill == '0') {
    Out.Repeat('0', Padding);
  }
  while (Count > 0) {
    Out.Put(Digits[--Count]);
  }
}

const CHAR16 *StatusName(EFI_STATUS Status) {
  for (const STATUS_NAME &Entry : kStatusNames) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

// BufferSize is in bytes. The result counts characters including the terminator, or is 0 when
// there is no room even for a terminator. Overlong output is silently cut.
UINTN FormatStringV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, __builtin_va_list Args) {
  if (Buffer == nullptr || BufferSize < sizeof(CHAR16)) {
    return 0;
  }
  OUTPUT Out = {Buffer, BufferSize / sizeof(CHAR16) - 1, 0};
  if (Format == nullptr) {
    Format = u"";
  }

  // Once the buffer is full, the loop stops, and any remaining arguments are never read.
  for (const CHAR16 *F = Format; *F != 0 && Out.Room() > 0; F++) {
    if (*F == '\n') {
      // Console and log lines end in CR LF; never write half of the pair.
      if (Out.Room() < 2) {
        break;
      }
      // A "\r\n" already in the format becomes CR CR LF.
      Out.Put('\r');
      Out.Put('\n');
      continue;
    }
    if (*F != '%') {
      Out.Put(*F);
      continue;
    }

    const FORMAT_CONVERSION<CHAR16> Conversion = ParseConversion(F + 1, kMaxWidth);
    NUMBER_FORMAT Number = {false, Conversion.Commas, Conversion.LeftJustify, Conversion.Fill, Conversion.Width};
    if (Conversion.StarWidth) {
      // The width argument is taken before the value, the same order format_check expects.
      Number.Width = va_arg(Args, UINT32);
    }
    const bool Long = Conversion.Long;
    // F now points at the type character, and the loop's F++ steps past it.
    F = Conversion.Type;

    switch (*F) {
      case 0:
        // Stepping back lets the loop's F++ land on the terminator and end.
        F--;  // the format ends inside the conversion
        break;
      case 's':
      case 'S':
        PutText(Out, va_arg(Args, const CHAR16 *), Number.Width);
        break;
      case 'a':
        PutText(Out, va_arg(Args, const CHAR8 *), Number.Width);
        break;
      case 'c': {
        const CHAR16 Text[2] = {(CHAR16)va_arg(Args, UINT32), 0};
        PutText(Out, Text, Number.Width);
        break;
      }
      case 'd': {
        UINT64 Value;
        bool Negative = false;
        if (Long) {
          INT64 Signed = va_arg(Args, INT64);
          Negative = Signed < 0;
          // Negating in unsigned arithmetic turns the INT64 minimum into 2^63 without signed
          // overflow.
          Value = Negative ? 0 - (UINT64)Signed : (UINT64)Signed;
        } else {
          // Without 'l', %d reads an unsigned 32-bit value and never prints a sign.
          Value = va_arg(Args, UINT32);
        }
        PutNumber(Out, Value, Negative, Number);
        break;
      }
      case 'x':
      case 'X': {
        const UINT64 Value = Long ? va_arg(Args, UINT64) : va_arg(Args, UINT32);
        Number.Hex = true;
        if (*F == 'X') {
          // %X ignores every flag and width: 0x1F prints as 000000000000001F.
          Number = {true, false, false, '0', 16};
        }
        PutNumber(Out, Value, false, Number);
        break;
      }
      case 'g': {
        const EFI_GUID *Guid = va_arg(Args, const EFI_GUID *);
        CHAR16 Text[40];
        if (Guid == nullptr) {
          PutText(Out, kNullString, Number.Width);
          break;
        }
        // Hex digits come out upper-case in the 8-4-4-4-12 layout. The 36 characters plus
        // terminator fit Text.
        FormatString(Text, sizeof Text, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid->Data1,
                     (UINT32)Guid->Data2, (UINT32)Guid->Data3, (UINT32)Guid->Data4[0], (UINT32)Guid->Data4[1],
                     (UINT32)Guid->Data4[2], (UINT32)Guid->Data4[3], (UINT32)Guid->Data4[4], (UINT32)Guid->Data4[5],
                     (UINT32)Guid->Data4[6], (UINT32)Guid->Data4[7]);
        PutText(Out, Text, Number.Width);
        break;
      }
      case 't': {
        const EFI_TIME *Time = va_arg(Args, const EFI_TIME *);
        CHAR16 Text[32];
        if (Time == nullptr) {
          PutText(Out, kNullString, Number.Width);
          break;
        }
        // Prints as MM/DD/YYYY, two blanks, then HH:MM: 17 characters in a 32-character buffer.
        FormatString(Text, sizeof Text, u"%02d/%02d/%04d  %02d:%02d", (UINT32)Time->Month, (UINT32)Time->Day,
                     (UINT32)Time->Year, (UINT32)Time->Hour, (UINT32)Time->Minute);
        PutText(Out, Text, Number.Width);
        break;
      }
      case 'r': {
        const EFI_STATUS Status = va_arg(Args, EFI_STATUS);
        const CHAR16 *Name = StatusName(Status);
        if (Name != nullptr) {
          PutText(Out, Name, Number.Width);
        } else {
          // As "%X": the low 32 bits in 16 zero-filled digits.
          PutNumber(Out, (UINT32)Status, false, {true, false, false, '0', 16});
        }
        break;
      }
      // An unknown type character is printed as it stands and takes no argument, so "%%" prints
      // "%".
      default:
        Out.Put(*F);
        break;
    }
  }

  // Count is at most Capacity, which is one below the buffer length, so the terminator stays in
  // bounds.
  Buffer[Out.Count] = 0;
  return Out.Count + 1;
}

UINTN output_abi::FormatString(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  const UINTN Count = FormatStringV(Buffer, BufferSize, Format, Args);
  va_end(Args);
  return Count;
}

// Returns the characters written excluding the terminator, unlike FormatString, which counts it.
// Each character is narrowed to its low byte.
UINTN output_abi::FormatAsciiString(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  if (Buffer == nullptr || BufferSize == 0) {
    return 0;
  }
  CHAR16 WideFormat[kAsciiFormatChars + 1];
  UINTN Index = 0;
  // A null format is treated as empty.
  for (; Format != nullptr && Index < kAsciiFormatChars && Format[Index] != 0; Index++) {
    WideFormat[Index] = (CHAR16)(UINT8)Format[Index];
  }
  WideFormat[Index] = 0;

  CHAR16 Work[kAsciiFormatChars + 1];
  va_list Args;
  va_start(Args, Format);
  FormatStringV(Work, sizeof Work, WideFormat, Args);
  va_end(Args);

  UINTN Count = 0;
  // BufferSize is at least 1 here, so BufferSize - 1 cannot wrap, and the last byte is left for
  // the terminator.
  for (; Count < BufferSize - 1 && Work[Count] != 0; Count++) {
    Buffer[Count] = (CHAR8)(Work[Count] & 0xFF);
  }
  Buffer[Count] = 0;
  return Count;
}

}  // extern "C"
