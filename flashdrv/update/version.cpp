// Model name and version rules. All comparisons work on ASCII copies of at
// most 255 characters; the running BIOS's strings are narrowed, the new ones
// come from the image's version data table.
#include "flashdrv/update/version.h"

#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/features/cond_data.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image.h"
#include "flashdrv/update/image_check.h"

namespace {

// A dotted version with every part as ".%04ld": letters are blanks, parts are
// trimmed, empty parts are skipped, each part reads as its leading digits.
constexpr UINTN kNormalizedBytes = 2048;  // 128 parts of at most 16 characters

BOOLEAN IsLetter(CHAR8 C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

// Leading decimal digits; a value beyond 64 bits reads as -1.
INT64 LeadingNumber(const CHAR8 *Text) {
  UINT64 Value = 0;
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    UINT64 Digit = (UINT64)(*Text - '0');
    // This rejects a digit when Value * 10 + Digit would pass 2^64 - 1. It checks before
    // multiplying, so the product never wraps.
    if (Value > (~0ull - Digit) / 10) {
      return -1;
    }
    Value = Value * 10 + Digit;
  }
  return (INT64)Value;
}

// Letters become blanks first, so each part's digits stand alone. For example, "V1.02a.3" becomes
// " 1.02 .3", then splits into "1", "02" and "3", and normalises to ".0001.0002.0003". Zero
// padding lets the later byte comparison order parts of up to four digits by value.
VOID NormalizeVersion(const CHAR8 *Version, CHAR8 *Normalized) {
  CHAR8 Work[VERSION_TEXT_BYTES];
  AsciiStrnCpy(Work, Version, VERSION_TEXT_BYTES - 1);
  for (CHAR8 *C = Work; *C != 0; C++) {
    if (IsLetter(*C)) {
      *C = ' ';
    }
  }
  Normalized[0] = 0;
  UINTN Length = 0;
  CHAR8 *Part = Work;
  while (*Part != 0) {
    CHAR8 *End = Part;
    while (*End != 0 && *End != '.') {
      End++;
    }
    CHAR8 Next = *End;
    *End = 0;
    AsciiStrTrim(Part, ' ');
    // Each part adds at most 21 characters (dot, sign, 19 digits). A 32-byte margin therefore
    // keeps every append inside the buffer. Once the margin is reached, further parts are dropped,
    // not truncated. Empty parts, such as the middle of "1..2", add nothing.
    if (*Part != 0 && Length + 32 < kNormalizedBytes) {
      Length += FormatAsciiString(Normalized + Length, kNormalizedBytes - Length, ".%04ld", LeadingNumber(Part));
    }
    // Step past the dot only if there was one. At the end of the text, End already points at the
    // terminator, so the loop stops.
    Part = Next != 0 ? End + 1 : End;
  }
}

// Byte-wise comparison as unsigned characters; a text that is a prefix of the
// other is the smaller.
INT32 CompareText(const CHAR8 *New, const CHAR8 *Current) {
  for (;; New++, Current++) {
    // The loop stops at the first differing byte or at a shared terminator. For "ab" against
    // "abc", the result is 0 - 'c', which is negative.
    if (*New != *Current || *New == 0) {
      return (INT32)(UINT8)*New - (INT32)(UINT8)*Current;
    }
  }
}

// The user message that belongs to a result.
VOID PrintResultMessage(INT64 Result) {
  // Results of zero or above carry no message. A code with no case below prints nothing either.
  if (Result >= 0) {
    return;
  }
  switch (VERSION_CHECK_CODE(Result)) {
    case 1:
      ConsolePrint(u"The version of ROM file is not newer than current BIOS.\r\n");
      break;
    case 3:
      ConsolePrint(u"Model name not match.\r\n");
      break;
    case 4:
      ConsolePrint(u"No matched ID in [Platform_Check].\r\n");
      break;
    case 7:
      ConsolePrint(u"The version of ROM file is the same as current BIOS.\r\n");
      break;
    case 8:
      ConsolePrint(u"The version format in [BIOSVersionFormat] invalid.\r\n");
      break;
    case 11:
      ConsolePrint(u"VORTA 45h fail.\r\n");
      break;
    case 12:
      ConsolePrint(u"%a\n", (const CHAR8 *)PlatformIniSettings.CheckByBiosErrorMessage);
      break;
    default:
      break;
  }
}

// The exit trace of the check with its result (the low 32 bits, as a signed number).
VOID TraceResult(const CHAR16 *Name, INT64 Result, BOOLEAN LineFeed) {
  CHAR16 Reason[96];
  if (LineFeed) {
    FormatString(Reason, sizeof(Reason), u"%s (%d)\n", Name, (INT32)(UINT32)(UINT64)Result);
  } else {
    FormatString(Reason, sizeof(Reason), u"%s (%d)", Name, (INT32)(UINT32)(UINT64)Result);
  }
  TraceExit(Reason);
}

}  // namespace

extern "C" {

VOID VersionTextFromUnicode(const CHAR16 *Source, CHAR8 *Destination) {
  UINTN Index = 0;
  // Each character keeps only its low byte. A null Source gives an empty string, and the result is
  // always terminated within VERSION_TEXT_BYTES.
  for (; Source != nullptr && Index < VERSION_TEXT_BYTES - 1 && Source[Index] != 0; Index++) {
    Destination[Index] = (CHAR8)Source[Index];
  }
  Destination[Index] = 0;
}

INT64 BiosVerCmp(const CHAR8 *NewVersion, const CHAR8 *CurrentVersion) {
  TraceEnter(u"BiosVerCmp");
  CHAR8 New[kNormalizedBytes];
  CHAR8 Current[kNormalizedBytes];
  NormalizeVersion(NewVersion, New);
  NormalizeVersion(CurrentVersion, Current);
  LogPrint(LOG_LEVEL_DETAIL, u"New: %a, Current: %a\n", (const CHAR8 *)New, (const CHAR8 *)Current);
  INT32 Difference = CompareText(New, Current);
  TraceExit(u"BiosVerCmp");
  // Example: "1.10" against "1.9" normalises to ".0001.0010" and ".0001.0009". These first differ
  // at '1' versus '0', so the result is 1 (newer).
  return Difference > 0 ? 1 : Difference == 0 ? 0 : VERSION_OLDER;
}

INT64 BiosVerFmtCmp(CHAR8 *Format, const CHAR8 *NewVersion, const CHAR8 *CurrentVersion) {
  TraceEnter(u"BiosVerFmtCmp");
  UINTN FormatLength = AsciiStrLen(Format);
  UINTN Dropped = 0;
  // Leading 'D' positions are dropped and take no part in the comparison. Without them, Compared
  // counts every non-'D' letter in the format.
  while (Format[Dropped] == 'D') {
    Dropped++;
  }
  UINTN Compared = 0;
  if (Dropped != 0) {
    Compared = FormatLength - Dropped;
  } else {
    for (UINTN Index = 0; Index < FormatLength; Index++) {
      Compared += Format[Index] != 'D' ? 1 : 0;
    }
  }
  CHAR8 New[VERSION_TEXT_BYTES];
  CHAR8 Current[VERSION_TEXT_BYTES];
  AsciiStrnCpy(New, NewVersion, VERSION_TEXT_BYTES - 1);
  AsciiStrnCpy(Current, CurrentVersion, VERSION_TEXT_BYTES - 1);
  UINTN NewLength = AsciiStrLen(New);
  UINTN CurrentLength = AsciiStrLen(Current);
  // Both versions must be no longer than the format and no shorter than the compared positions.
  if (NewLength > FormatLength || NewLength < Compared || CurrentLength > FormatLength || CurrentLength < Compared) {
    TraceExit(u"BiosVerFmtCmp (Version length not match format)");
    return VERSION_FORMAT_INVALID;
  }
  if (Dropped != 0 && Compared != 0) {
    // The last Compared characters are the formatted positions; nothing else
    // takes part in the comparison.
    CopyMemory(New, New + NewLength - Compared, Compared);
    New[Compared] = 0;
    CopyMemory(Current, Current + CurrentLength - Compared, Compared);
    Current[Compared] = 0;
    // Format is rewritten in place. This is why VersionCmp passes a copy of the INI value.
    CopyMemory(Format, Format + Dropped, Compared);
    Format[Compared] = 0;
  }
  // Only the first Compared positions are adjusted. 'N' compares as is, and 'T' ignores case. 'X'
  // and '.' positions are set to '.' on both sides, so they never decide the result. Any other
  // letter makes the format invalid.
  for (UINTN Index = 0; Index < Compared; Index++) {
    switch (Format[Index]) {
      case 'N':
        break;
      case 'T':
        if (New[Index] >= 'A' && New[Index] <= 'Z') {
          New[Index] = (CHAR8)(New[Index] - 'A' + 'a');
        }
        if (Current[Index] >= 'A' && Current[Index] <= 'Z') {
          Current[Index] = (CHAR8)(Current[Index] - 'A' + 'a');
        }
        break;
      case 'X':
      case '.':
        New[Index] = '.';
        Current[Index] = '.';
        break;
      default:
        TraceExit(u"BiosVerFmtCmp (Invalid format letter)");
        return VERSION_FORMAT_INVALID;
    }
  }
  INT32 Difference = CompareText(New, Current);
  TraceExit(u"BiosVerFmtCmp");
  // A newer version returns the raw positive byte difference, not 1. Callers only test for zero
  // and sign.
  return Difference < 0 ? VERSION_OLDER : (INT64)Difference;
}

INT64 VersionCmp(const FUNCTIONAL_SWITCH *Switch, const CHAR8 *NewVersion, const CHAR8 *CurrentVersion) {
  TraceEnter(u"VersionCmp");
  // When the firmware judges the version, its refusal ends the check before any local comparison.
  // A verdict of zero means refused.
  if (Switch->VersionCheckByBios) {
    UINT8 Verdict = 0;
    if (!SMI_CheckCondData(COND_DATA_ITEM_BIOS_VERSION, COND_DATA_FORMAT_ASCII, (UINT16)AsciiStrLen(NewVersion),
                           NewVersion, &Verdict)) {
      TraceResult(u"VersionCmp", VERSION_BIOS_CALL_FAIL, TRUE);
      return VERSION_BIOS_CALL_FAIL;
    }
    if (Verdict == 0) {
      TraceResult(u"VersionCmp", VERSION_BIOS_REFUSED, TRUE);
      return VERSION_BIOS_REFUSED;
    }
  }
  // A missing new version, or a running version reported as "N/A", cannot be compared.
  if (NewVersion[0] == 0 || AsciiStrCmp(CurrentVersion, "N/A") == 0) {
    TraceResult(u"VersionCmp", VERSION_EMPTY, TRUE);
    return VERSION_EMPTY;
  }
  INT64 Result = 0;
  if (Switch->EnableVersionFormat) {
    CHAR8 Format[INI_VALUE_BYTES];
    AsciiStrnCpy(Format, PlatformIniSettings.VersionFormat, INI_VALUE_BYTES - 1);
    Result = BiosVerFmtCmp(Format, NewVersion, CurrentVersion);
  } else {
    Result = BiosVerCmp(NewVersion, CurrentVersion);
  }
  // Equal versions count as a refusal unless same-version updates are allowed.
  if (Result == 0 && !Switch->AllowSameVersionUpdate) {
    Result = VERSION_SAME;
  }
  TraceResult(u"VersionCmp", Result, TRUE);
  return Result;
}

INT64 PlatformCmp(const FUNCTIONAL_SWITCH *Switch, const CHAR8 *NewModelName, const CHAR8 *CurrentModelName,
                  INT64 *Index) {
  TraceEnter(u"PlatformCmp");
  *Index = VERSION_OLDER;
  // With a single model name, the image's name must equal the running one exactly.
  if (!Switch->MultiModelName) {
    INT64 Result = AsciiStrCmp(CurrentModelName, NewModelName) == 0 ? 0 : VERSION_MODEL_MISMATCH;
    TraceResult(u"PlatformCmp", Result, TRUE);
    return Result;
  }
  // The running platform's model ID must be in the list; the image's own
  // model name is not consulted.
  for (UINT32 Entry = 0; Entry < INI_PLATFORM_NAMES; Entry++) {
    const CHAR8 *Name = PlatformIniSettings.PlatformName[Entry];
    if (Name[0] == 0) {
      continue;
    }
    *Index = Entry;
    // On a match, Index holds the matching entry. CheckNewRomFVPlatformInfo uses it to pick that
    // entry's PlatformVersion.
    if (AsciiStrCmp(Name, CurrentModelName) == 0) {
      TraceExit(u"PlatformCmp");
      return 0;
    }
  }
  TraceExit(u"PlatformCmp (No matched ID)");
  return VERSION_NO_PLATFORM_ID;
}

INT64 CheckNewRomFVPlatformInfo(const UINT8 *Image, UINT32 ImageSize, UINT16 InterfaceVersion,
                                const CHAR16 *CurrentModelName, const CHAR16 *CurrentVersion,
                                const FUNCTIONAL_SWITCH *Switch) {
  TraceEnter(u"CheckNewRomFVPlatformInfo");
  // A platform with the anti-theft feature takes only images that carry its marker.
  // "pTA$", built at run time so that the driver's own image never holds it.
  volatile UINT8 Marker[4];
  Marker[0] = 0x70;
  Marker[1] = 0x54;
  Marker[2] = 0x41;
  Marker[3] = 0x24;
  const UINT8 AntiTheftMarker[4] = {Marker[0], Marker[1], Marker[2], Marker[3]};
  UINT32 Found = 0;
  // The marker is searched within the first ImageSize bytes. This happens only on a new enough
  // interface with the feature present, and never for the EC-only update paths.
  if (InterfaceVersion >= INTERFACE_VERSION_ANTI_THEFT && AntiTheftPresent && !Switch->UpdateEcWithPercentage &&
      !Switch->UpdateEc && !FindPattern(Image, ImageSize, AntiTheftMarker, sizeof(AntiTheftMarker), &Found)) {
    TraceResult(u"CheckNewRomFVPlatformInfo", VERSION_ANTI_THEFT, FALSE);
    return VERSION_ANTI_THEFT;
  }
  CHAR8 CurrentModel[VERSION_TEXT_BYTES];
  CHAR8 CurrentVer[VERSION_TEXT_BYTES];
  VersionTextFromUnicode(CurrentModelName, CurrentModel);
  VersionTextFromUnicode(CurrentVersion, CurrentVer);
  // The anti-theft rule applies even when neither the model nor the version is checked.
  if (!Switch->CheckVersion && !Switch->CheckModelName) {
    TraceExit(u"CheckNewRomFVPlatformInfo");
    return 0;
  }
  UINT32 Bvdt = 0;
  if (!FindBvdt(Image, ImageSize, &Bvdt)) {
    TraceResult(u"CheckNewRomFVPlatformInfo", VERSION_NO_BVDT, FALSE);
    return VERSION_NO_BVDT;
  }
  CHAR8 NewModel[VERSION_TEXT_BYTES];
  CHAR8 NewVersion[VERSION_TEXT_BYTES];
  ReadBvdtField(Image, ImageSize, Bvdt, BVDT_MODEL_NAME_FIELD, VERSION_TEXT_BYTES - 1, NewModel);
  ReadBvdtField(Image, ImageSize, Bvdt, BVDT_VERSION_FIELD, VERSION_TEXT_BYTES - 1, NewVersion);

  INT64 Result = 0;
  if (Switch->CheckModelName) {
    INT64 Index = VERSION_OLDER;
    Result = PlatformCmp(Switch, NewModel, CurrentModel, &Index);
    // With PlatformVersionFlag set to 1, the INI version of the matched platform entry replaces
    // the image's own version before it is compared.
    if (PlatformIniSettings.PlatformVersionFlag == 1 && Index >= 0) {
      AsciiStrnCpy(NewVersion, PlatformIniSettings.PlatformVersion[Index], VERSION_TEXT_BYTES - 1);
    }
    // The version is compared only after the model matched.
    if (Result == 0 && Switch->CheckVersion) {
      Result = VersionCmp(Switch, NewVersion, CurrentVer);
    }
  } else {
    Result = VersionCmp(Switch, NewVersion, CurrentVer);
  }
  PrintResultMessage(Result);
  TraceResult(u"CheckNewRomFVPlatformInfo", Result, TRUE);
  // A newer version (positive) and an accepted one (zero) both return 0. Only refusals keep their
  // negative code.
  return Result < 0 ? Result : 0;
}

}  // extern "C"
