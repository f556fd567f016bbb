// The command filter applied to the utility's option words and to the
// settings platform.ini may have enabled.
#include "flashdrv/features/command_filter.h"

#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"

namespace {

// An option word and the filter bit that allows it: bit Bit of bitmap byte Byte. "-h" and "-?"
// share one bit, so one flag allows both.
struct FILTER_OPTION {
  INT8 Byte;
  INT8 Bit;
  const CHAR8 *Word;  // lower case, cut after its ':'
};

// Option words in the order they are compared.
constexpr FILTER_OPTION kFilterOptions[] = {
    {0, 0, "-all"},  {0, 1, "-b"},   {0, 2, "-fm"},  {0, 3, "-fv"},   {0, 4, "-fd"},      {0, 5, "-fe"},
    {0, 6, "-fl"},   {0, 7, "-fp"},  {1, 0, "-fn"},  {1, 1, "-ft:"},  {1, 2, "-pbi:"},    {1, 3, "-e:"},
    {1, 5, "-unvs"}, {1, 6, "-ufc"}, {1, 7, "-alp"}, {2, 0, "-bios"}, {2, 1, "-gbe"},     {2, 2, "-me"},
    {2, 3, "-desc"}, {2, 4, "-pdr"}, {3, 1, "-ec"},  {3, 2, "-ecp"},  {3, 3, "-ecb"},     {3, 4, "-ecbp"},
    {4, 0, "-ab"},   {4, 1, "-ac"},  {4, 2, "-acb"}, {4, 3, "-mc"},   {4, 7, "-skipsbp"}, {6, 0, "-h"},
    {6, 0, "-?"},    {6, 2, "-g"},   {6, 3, "-u"},   {6, 5, "-pq"},   {6, 6, "-pr"},      {6, 7, "-dc"},
    {7, 0, "-n"},    {7, 1, "-r"},   {7, 2, "-s"},
};

// Where a forced setting lives.
enum FORCED_RECORD : UINT8 { kSwitchRecord, kIniRecord };
// kBooleanByte stores 1 for Value 1 and 0 for any other Value; kInteger32 stores all 32 bits of
// Value.
enum FORCED_KIND : UINT8 { kBooleanByte = 0, kInteger32 = 1 };

// A setting written when its filter bit is clear. Several settings may share one bit, and one
// field may appear under several bits: bits 3/2, 3/3 and 3/4 each set Progress_Bar to 1 when
// clear.
struct FORCED_SETTING {
  INT8 Byte;
  INT8 Bit;
  INT32 Value;
  FORCED_KIND Kind;
  FORCED_RECORD Record;
  UINT32 Offset;
  UINT32 Width;
};

// Expands to the last three FORCED_SETTING members, taking offset and width from the same field.
#define SWITCH_FIELD(Field) kSwitchRecord, offsetof(FUNCTIONAL_SWITCH, Field), sizeof(FUNCTIONAL_SWITCH::Field)
#define INI_FIELD(Field) kIniRecord, offsetof(PLATFORM_INI_SETTINGS, Field), sizeof(PLATFORM_INI_SETTINGS::Field)

// Settings forced when their bit is clear, in bit order.
constexpr FORCED_SETTING kForcedSettings[] = {
    {0, 0, 0, kBooleanByte, SWITCH_FIELD(FlashAll)},
    {0, 1, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x00])},
    {0, 2, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x01])},
    {0, 3, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x02])},
    {0, 4, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x03])},
    {0, 5, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x04])},
    {0, 6, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x05])},
    {0, 7, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x0F])},
    {1, 0, 0, kBooleanByte, SWITCH_FIELD(FlashType[0x10])},
    {1, 5, 0, kBooleanByte, INI_FIELD(UpdateNvStorage)},
    {1, 6, 0, kBooleanByte, INI_FIELD(UpdateFactoryCopy)},
    {1, 7, 0, kBooleanByte, INI_FIELD(ALP)},
    {2, 0, 0, kBooleanByte, SWITCH_FIELD(Bios)},
    {2, 1, 0, kBooleanByte, SWITCH_FIELD(GbE)},
    {2, 2, 0, kBooleanByte, SWITCH_FIELD(ME)},
    {2, 3, 0, kBooleanByte, SWITCH_FIELD(DESC)},
    {2, 4, 0, kBooleanByte, SWITCH_FIELD(PlatformData)},
    {3, 2, 1, kBooleanByte, INI_FIELD(Progress_Bar)},
    {3, 3, 1, kBooleanByte, INI_FIELD(Progress_Bar)},
    {3, 4, 1, kBooleanByte, INI_FIELD(Progress_Bar)},
    {4, 7, 0, kBooleanByte, INI_FIELD(SkipSecureBootProtectionCheck)},
    {5, 0, 0, kInteger32, INI_FIELD(BatteryCheck)},
    {5, 1, 1, kInteger32, INI_FIELD(AcAdapterFlag)},
    {5, 2, 3, kInteger32, INI_FIELD(PlatformCheckFlag)},
    {5, 2, 0, kInteger32, INI_FIELD(PlatformVersionFlag)},
    {5, 3, 2, kInteger32, INI_FIELD(BiosVersionCheckFlag)},
    {5, 3, 0, kBooleanByte, INI_FIELD(CheckByBios)},
    {5, 3, 0, kBooleanByte, INI_FIELD(BIOSVFEnable)},
    {7, 3, 2, kInteger32, INI_FIELD(FlashCompleteAction)},
    {7, 4, 0, kBooleanByte, INI_FIELD(EnableFlashSecureBIOSOverride)},
    {7, 4, 1, kInteger32, INI_FIELD(OverrideAction)},
};
static_assert(sizeof(kForcedSettings) / sizeof(kForcedSettings[0]) == 31);

// Every forced value is stored at the width of its setting.
constexpr bool ForcedWidthsMatchKinds() {
  // Evaluated at compile time: a kInteger32 entry must name a 4-byte field and any other a 1-byte
  // field, since ChkFilterTblIni writes exactly that many bytes.
  for (const FORCED_SETTING &Setting : kForcedSettings) {
    if (Setting.Width != (Setting.Kind == kInteger32 ? sizeof(UINT32) : sizeof(UINT8))) {
      return false;
    }
  }
  return true;
}
static_assert(ForcedWidthsMatchKinds());

// The block types that keep their own bits when "-ft:" is not allowed.
constexpr UINT8 kTypesWithOwnBit[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0F, 0x10};
// The "-ft:" bit; when clear, ChkFilterTblIni clears every block type outside kTypesWithOwnBit.
constexpr INT8 kFlashTypeOptionByte = 1;
constexpr INT8 kFlashTypeOptionBit = 1;

BOOLEAN HasOwnBit(UINTN Type) {
  for (UINT8 Own : kTypesWithOwnBit) {
    if (Own == Type) {
      return TRUE;
    }
  }
  return FALSE;
}

// Lower-cases a word, turns its first '/' into '-' and cuts it after its
// first ':', so that "/FT:0x12" compares as "-ft:".
VOID CanonicalOptionWord(CHAR8 *Word) {
  AsciiStrToLower(Word);
  BOOLEAN SlashSeen = FALSE;
  for (CHAR8 *Char = Word; *Char != '\0'; Char++) {
    if (*Char == '/' && !SlashSeen) {
      *Char = '-';
      SlashSeen = TRUE;
    } else if (*Char == ':') {
      // Everything after the colon, such as an argument value, is dropped; a word without a colon
      // keeps its whole text.
      Char[1] = '\0';
      break;
    }
  }
}

// The first table entry equal to Word decides, and a word in no entry is refused. A negative Bit
// would allow its word whatever the bitmap holds.
BOOLEAN OptionWordAllowed(const UINT8 *Bitmap, UINT32 Length, const CHAR8 *Word) {
  for (const FILTER_OPTION &Option : kFilterOptions) {
    if (AsciiStrCmp(Word, Option.Word) == 0) {
      return Option.Bit < 0 || FilterBitSet(Bitmap, Length, Option.Byte, Option.Bit);
    }
  }
  return FALSE;
}

}  // namespace

extern "C" {

VOID TakeCommandFilter(COMMAND_FILTER_COPY *Filter) {
  static const UINT8 kNothingAllowed[1] = {0};
  // An empty Filter means no filter: both checks accept everything when Bitmap is NULL.
  Filter->Record = nullptr;
  Filter->Bitmap = nullptr;
  Filter->Length = 0;
  Filter->Unavailable = FALSE;
  GetCommandFilterTable(&Filter->Record);
  if (Filter->Record == nullptr) {
    // A filter the platform gave but that could not be copied still binds.
    if (CommandFilterTable != nullptr) {
      // Every bit of byte 0 reads clear and every higher byte lies past Length, so every option
      // word is refused and every forced setting applies.
      Filter->Bitmap = kNothingAllowed;
      Filter->Length = sizeof(kNothingAllowed);
      Filter->Unavailable = TRUE;
    }
    return;
  }
  // The copy's size field counts the bitmap after the header.
  Filter->Length = ((const COMMAND_FILTER_HEADER *)Filter->Record)->Size;
  // Bitmap points into the pool block Record owns, so it is valid only until ReleaseCommandFilter.
  Filter->Bitmap = Filter->Record + sizeof(COMMAND_FILTER_HEADER);
}

VOID ReleaseCommandFilter(COMMAND_FILTER_COPY *Filter) {
  // Only Record is freed; in the unavailable case Record is NULL, so the static kNothingAllowed is
  // never passed to the pool.
  FreePoolVar(&Filter->Record);
  Filter->Bitmap = nullptr;
  Filter->Length = 0;
}

BOOLEAN FilterBitSet(const UINT8 *Bitmap, UINT32 Length, INT8 Byte, INT8 Bit) {
  // Negative indexes, a bit above 7 and a byte at or past Length all read as clear. Example: Byte
  // 3, Bit 2 tests (Bitmap[3] >> 2) & 1, the "-ecp" bit.
  if (Bitmap == nullptr || Byte < 0 || Bit < 0 || Bit > 7 || (UINT32)Byte >= Length) {
    return FALSE;
  }
  return (Bitmap[Byte] >> Bit) & 1;
}

BOOLEAN ChkFilterTblArgv(const UINT8 *Bitmap, UINT32 Length, const CHAR16 *CommandLine, CHAR16 *RefusedOption) {
  TraceEnter(u"ChkFilterTblArgv");
  // No bitmap means no filter, so every command line passes.
  if (Bitmap == nullptr || Length == 0) {
    return TRUE;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"===== Filter Table ===== \n");
  LogHexDump(Bitmap, Length);
  LogPrint(LOG_LEVEL_DETAIL, u"===== Filter Table ===== \n");

  CHAR8 Line[FILTER_COMMAND_LINE_CHARS + 1];
  UINTN LineLength = 0;
  // Each character is narrowed to its low byte, and the line is cut at FILTER_COMMAND_LINE_CHARS;
  // Line keeps one more slot for the terminator.
  for (; CommandLine != nullptr && CommandLine[LineLength] != 0 && LineLength < FILTER_COMMAND_LINE_CHARS;
       LineLength++) {
    Line[LineLength] = (CHAR8)CommandLine[LineLength];
  }
  Line[LineLength] = '\0';

  CHAR8 Word[FILTER_WORD_CHARS + 1];
  // Words are split at spaces only; every word must be allowed, and the first refused word ends
  // the check.
  for (UINTN Start = 0; Start < LineLength;) {
    if (Line[Start] == ' ') {
      Start++;
      continue;
    }
    UINTN End = Start;
    while (End < LineLength && Line[End] != ' ') {
      End++;
    }
    // End may equal LineLength, the terminator slot, so this write stays inside Line.
    Line[End] = '\0';
    const CHAR8 *Typed = &Line[Start];
    // A word longer than the word buffer is no option the filter knows.
    BOOLEAN Allowed = FALSE;
    if (End - Start <= FILTER_WORD_CHARS) {
      AsciiStrCpy(Word, Typed);
      CanonicalOptionWord(Word);
      Allowed = OptionWordAllowed(Bitmap, Length, Word);
    }
    if (!Allowed) {
      if (RefusedOption != nullptr) {
        // The word is reported as typed, before lower-casing and cutting.
        FormatString(RefusedOption, REFUSED_OPTION_BYTES, u"%a", Typed);
      }
      return FALSE;
    }
    // Moving past LineLength when the word ended the line ends the loop.
    Start = End + 1;
  }
  TraceExit(u"ChkFilterTblArgv");
  return TRUE;
}

BOOLEAN ChkFilterTblIni(const UINT8 *Bitmap, UINT32 Length, FUNCTIONAL_SWITCH *Switch, PLATFORM_INI_SETTINGS *Ini) {
  TraceEnter(u"ChkFilterTblIni");
  if (Bitmap == nullptr || Length == 0) {
    return TRUE;
  }
  // Settings whose bit is clear are overwritten in Switch or Ini whatever was set before; with a
  // bitmap given the function always returns TRUE.
  for (const FORCED_SETTING &Setting : kForcedSettings) {
    if (FilterBitSet(Bitmap, Length, Setting.Byte, Setting.Bit)) {
      continue;
    }
    UINT8 *Field = (Setting.Record == kSwitchRecord ? (UINT8 *)Switch : (UINT8 *)Ini) + Setting.Offset;
    if (Setting.Kind == kInteger32) {
      UINT32 Value = (UINT32)Setting.Value;
      // CopyMemory writes the four bytes without needing the field to be aligned.
      CopyMemory(Field, &Value, sizeof(Value));
    } else {
      *Field = Setting.Value == 1 ? 1 : 0;
    }
  }
  // Example: with byte 1 bit 1 clear, FlashType[0x07] is cleared here, while FlashType[0x03] is
  // only cleared if byte 0 bit 4 is clear too.
  if (!FilterBitSet(Bitmap, Length, kFlashTypeOptionByte, kFlashTypeOptionBit)) {
    for (UINTN Type = 0; Type < sizeof(Switch->FlashType); Type++) {
      if (!HasOwnBit(Type)) {
        Switch->FlashType[Type] = 0;
      }
    }
  }
  TraceExit(u"ChkFilterTblIni");
  return TRUE;
}

}  // extern "C"
