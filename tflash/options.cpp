// Command-line parser of the shell flash utility. Options are matched without
// regard to case and may start with '-' or '/'; a word that is not an option
// is a file name.
#include "tflash/options.h"

namespace {

// Identifies what a matched word does; several words share one value, such as -? and -H for
// OptHelp, or the eight fixed block words and -FT: for OptFlashType. TflashApplyOptions switches
// on it through TFLASH_SETTING::Id.
enum OPTION_ID : UINT8 {
  OptHelp,
  OptCheckBattery,
  OptNoAcCheck,
  OptAcAndBattery,
  OptFlashAll,
  OptFlashType,  // fixed block type in Type, or the -FT: number
  OptBios,
  OptGbe,
  OptMe,
  OptDesc,
  OptPlatformData,
  OptClearCmos,
  OptNoCompare,
  OptNoIdDisplay,
  OptPartial,
  OptEc,
  OptEcWithBios,
  OptEcWithPercentage,
  OptEcWithBiosAndPercentage,
  OptSave,
  OptSkipModelCheck,
  OptNoReboot,
  OptReboot,
  OptShutdown,
  OptQueryProtectMap,
  OptQueryRegionMap,
  OptSmiRetry,
  OptConfirm,
  OptVerifyChecksum,
  OptVerifyRetry,
  OptPackage,
};

// What follows the ':' of an option that takes one.
enum PARAMETER : UINT8 { ParamNone, ParamFlashType, ParamPartial, ParamSmiRetry, ParamVerifyRetry, ParamName };

// One entry of the table FindOption walks: the word, the setting it records, how its parameter is
// parsed and, for the fixed block words, the code that becomes Value[0].
struct OPTION {
  const CHAR8 *Word;  // lower case, without the leading '-' or '/'; ends with ':' when it takes a parameter
  OPTION_ID Id;
  PARAMETER Parameter;
  UINT8 Type;  // OptFlashType: the block type code
};

// Searched front to back and the first match wins. Because a ParamNone word must match the whole
// option, -E: and -EC, or -B and -BIOS, stay apart.
constexpr OPTION kOptions[] = {
    {"?", OptHelp, ParamNone, 0},
    {"h", OptHelp, ParamNone, 0},
    {"ab", OptCheckBattery, ParamNone, 0},
    {"ac", OptNoAcCheck, ParamNone, 0},
    {"acb", OptAcAndBattery, ParamNone, 0},
    {"all", OptFlashAll, ParamNone, 0},
    {"b", OptFlashType, ParamNone, 0x00},   // PEI
    {"fm", OptFlashType, ParamNone, 0x01},  // CPU microcode
    {"fv", OptFlashType, ParamNone, 0x02},  // variables
    {"fd", OptFlashType, ParamNone, 0x03},  // DXE
    {"fe", OptFlashType, ParamNone, 0x04},  // EC
    {"fl", OptFlashType, ParamNone, 0x05},  // logo
    {"fp", OptFlashType, ParamNone, 0x0F},  // password
    {"fn", OptFlashType, ParamNone, 0x10},  // OEM NVS
    {"ft:", OptFlashType, ParamFlashType, 0},
    {"bios", OptBios, ParamNone, 0},
    {"gbe", OptGbe, ParamNone, 0},
    {"me", OptMe, ParamNone, 0},
    {"desc", OptDesc, ParamNone, 0},
    {"pdr", OptPlatformData, ParamNone, 0},
    {"c", OptClearCmos, ParamNone, 0},
    {"dc", OptNoCompare, ParamNone, 0},
    {"di", OptNoIdDisplay, ParamNone, 0},
    {"e:", OptPartial, ParamPartial, 0},
    {"ec", OptEc, ParamNone, 0},
    {"ecb", OptEcWithBios, ParamNone, 0},
    {"ecp", OptEcWithPercentage, ParamNone, 0},
    {"ecbp", OptEcWithBiosAndPercentage, ParamNone, 0},
    {"g", OptSave, ParamNone, 0},
    {"mc", OptSkipModelCheck, ParamNone, 0},
    {"n", OptNoReboot, ParamNone, 0},
    {"r", OptReboot, ParamNone, 0},
    {"s", OptShutdown, ParamNone, 0},
    {"pq", OptQueryProtectMap, ParamNone, 0},
    {"pr", OptQueryRegionMap, ParamNone, 0},
    {"rt:", OptSmiRetry, ParamSmiRetry, 0},
    {"u", OptConfirm, ParamNone, 0},
    {"v", OptVerifyChecksum, ParamNone, 0},
    {"vrt:", OptVerifyRetry, ParamVerifyRetry, 0},
    {"pbi:", OptPackage, ParamName, 0},
};

// Bounds of the numbers the settings record can hold.
constexpr UINT32 kMaxFlashType = 0xFE;
constexpr UINT32 kMaxSmiRetries = 0xFF;
// 0xFFFFFFFF / 1000 is 4294967, and 4294967 * 1000 = 4294967000 still fits in UINT32, so the
// conversion in TflashApplyOptions cannot wrap.
constexpr UINT32 kMaxSmiRetryDelayMs = 0xFFFFFFFFu / 1000;  // the record keeps microseconds
// Offset + size and address + size may reach this value exactly but not pass it; e.g. address
// 0xFFF00000 with size 0x100000 sums to 0x100000000 and is accepted.
constexpr UINT64 kFourGb = 0x100000000ULL;

// ASCII-only folding; every other character is returned unchanged, which is enough because every
// table word is ASCII lower case.
CHAR16 Lower(CHAR16 C) { return C >= 'A' && C <= 'Z' ? (CHAR16)(C + ('a' - 'A')) : C; }

// A lone "-" or "/" is not an option, so it is taken as a file name.
BOOLEAN IsOptionWord(const CHAR16 *Word) { return (Word[0] == '-' || Word[0] == '/') && Word[1] != 0; }

// The option whose word Word (after its '-' or '/') names, and where its
// parameter starts; NULL when there is none.
const OPTION *FindOption(const CHAR16 *Word, const CHAR16 **Parameter) {
  for (const OPTION &Option : kOptions) {
    UINTN Index = 0;
    while (Option.Word[Index] != 0 && Lower(Word[Index]) == (CHAR16)Option.Word[Index]) Index++;
    if (Option.Word[Index] != 0) continue;
    // A word without a parameter must end where the entry ends, so "ecb" does not match "ec". A
    // parameter word goes on after its ':', and the rest, possibly empty, becomes the parameter.
    if (Option.Parameter == ParamNone ? Word[Index] != 0 : FALSE) continue;
    *Parameter = Word + Index;
    return &Option;
  }
  return nullptr;
}

UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) Count++;
  return Count;
}

// Hexadecimal digits, an optional 0x in front, at most 32 bits, nothing else.
BOOLEAN ParseHex(const CHAR16 *Text, UINTN Chars, UINT32 *Value) {
  // The prefix is stripped before the length check, so "0x" alone leaves zero digits and fails,
  // while "0x" plus eight digits is still accepted.
  if (Chars >= 2 && Text[0] == '0' && Lower(Text[1]) == 'x') {
    Text += 2;
    Chars -= 2;
  }
  if (Chars == 0 || Chars > 8) return FALSE;
  UINT32 Result = 0;
  for (UINTN Index = 0; Index < Chars; Index++) {
    CHAR16 C = Lower(Text[Index]);
    UINT32 Digit;
    if (C >= '0' && C <= '9') {
      Digit = C - '0';
    } else if (C >= 'a' && C <= 'f') {
      Digit = C - 'a' + 10;
    } else {
      return FALSE;
    }
    // Eight digits at most, so no bits are shifted out; e.g. "1F": 0 << 4 | 1 = 1, then 1 << 4 |
    // 15 = 0x1F.
    Result = Result << 4 | Digit;
  }
  *Value = Result;
  return TRUE;
}

// Decimal digits only, at most 32 bits.
BOOLEAN ParseDecimal(const CHAR16 *Text, UINTN Chars, UINT32 *Value) {
  // Ten digits cover every 32-bit value. The sum is kept in 64 bits, so a ten-digit number such as
  // 4294967296 is refused below instead of wrapping.
  if (Chars == 0 || Chars > 10) return FALSE;
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Chars; Index++) {
    if (Text[Index] < '0' || Text[Index] > '9') return FALSE;
    Result = Result * 10 + (Text[Index] - '0');
  }
  if (Result > 0xFFFFFFFFu) return FALSE;
  *Value = (UINT32)Result;
  return TRUE;
}

// Splits Text at ',' into exactly Count numbers.
BOOLEAN ParseList(const CHAR16 *Text, UINTN Count, BOOLEAN Hex, UINT32 *Values) {
  for (UINTN Field = 0; Field < Count; Field++) {
    UINTN Chars = 0;
    while (Text[Chars] != 0 && Text[Chars] != ',') Chars++;
    BOOLEAN Last = Field + 1 == Count;
    if ((Text[Chars] == ',') == Last) return FALSE;  // too few or too many fields
    if (!(Hex ? ParseHex(Text, Chars, &Values[Field]) : ParseDecimal(Text, Chars, &Values[Field]))) return FALSE;
    // Skips the field and its comma; e.g. "10,20" with Count 2: field 0 has Chars 2 and ends at
    // ','. Text then moves 3 places to "20", which ends the string as the last field must. An
    // empty field fails because Chars is zero.
    Text += Chars + (Last ? 0 : 1);
  }
  return TRUE;
}

// The numbers of an option's parameter, checked against what they address.
BOOLEAN ParseParameter(PARAMETER Kind, const CHAR16 *Text, TFLASH_SETTING *Setting) {
  // Value[0] already holds the entry's Type; only ParamFlashType replaces it, and the other kinds
  // fill as many slots as their count.
  UINT32 *V = Setting->Value;
  switch (Kind) {
    case ParamNone:
    case ParamName:
      return TRUE;
    case ParamFlashType:
      // The limit keeps Value[0] within the range TflashApplyOptions uses to index FlashType.
      return ParseList(Text, 1, TRUE, V) && V[0] <= kMaxFlashType;
    case ParamPartial:
      // Offset in the file, size, flash address: a non-empty range that lies
      // inside 4 GB on both sides.
      return ParseList(Text, 3, TRUE, V) && V[1] != 0 && (UINT64)V[0] + V[1] <= kFourGb &&
             (UINT64)V[2] + V[1] <= kFourGb;
    case ParamSmiRetry:
      // A count of at most 255 survives the UINT8 cast in TflashApplyOptions; the delay is in
      // milliseconds.
      return ParseList(Text, 2, FALSE, V) && V[0] <= kMaxSmiRetries && V[1] <= kMaxSmiRetryDelayMs;
    case ParamVerifyRetry:
      return ParseList(Text, 1, FALSE, V);
  }
  return FALSE;
}

BOOLEAN AppendFilterWord(TFLASH_OPTIONS *Options, const CHAR16 *Word) {
  UINTN Used = Length(Options->FilterWords);
  UINTN Needed = Length(Word) + (Used != 0 ? 1 : 0);
  // ">=" keeps one slot for the terminator, so the text never passes TFLASH_FILTER_CHARS - 1
  // characters; e.g. 509 used plus " -G" (3) makes 512 and is refused.
  if (Used + Needed >= TFLASH_FILTER_CHARS) return FALSE;
  if (Used != 0) Options->FilterWords[Used++] = ' ';
  for (const CHAR16 *C = Word; *C != 0; C++) Options->FilterWords[Used++] = *C;
  Options->FilterWords[Used] = 0;
  return TRUE;
}

// Records why parsing stopped and returns FALSE, so each caller can end with return Fail(...).
// ErrorWord points into the caller's Argv.
BOOLEAN Fail(TFLASH_OPTIONS *Options, TFLASH_PARSE_ERROR Error, const CHAR16 *Word) {
  Options->Error = Error;
  Options->ErrorWord = Word;
  return FALSE;
}

}  // namespace

extern "C" {

// One pass over Argv: file names are placed by position, and each option is matched, parsed and
// stored as a setting. The mode is chosen after the loop from the flags gathered. The first error
// stops the pass.
BOOLEAN TflashParseArguments(UINTN Argc, CHAR16 *const *Argv, TFLASH_OPTIONS *Options) {
  *Options = {};
  // SaveNameNext is TRUE only for the word right after a -G that has no save name yet; every later
  // word clears it.
  BOOLEAN Help = FALSE, Save = FALSE, Query = FALSE, SaveNameNext = FALSE;
  const CHAR16 *ModeWord = nullptr;  // the first -G, -PQ or -PR, for a conflict message
  for (UINTN Index = 1; Index < Argc; Index++) {
    const CHAR16 *Word = Argv[Index];
    if (!IsOptionWord(Word)) {
      // A file word right after -G names the save file. Otherwise the first file word is the image
      // and a second one is an error.
      if (SaveNameNext) {
        Options->SaveFile = Word;
      } else if (Options->ImageFile == nullptr) {
        Options->ImageFile = Word;
      } else {
        return Fail(Options, TflashExtraFile, Word);
      }
      SaveNameNext = FALSE;
      continue;
    }
    SaveNameNext = FALSE;
    const CHAR16 *Parameter = nullptr;
    const OPTION *Option = FindOption(Word + 1, &Parameter);
    if (Option == nullptr) return Fail(Options, TflashUnknownOption, Word);
    // Checked before the slot is touched, so no more than TFLASH_MAX_ARGS options are stored.
    if (Options->SettingCount == TFLASH_MAX_ARGS) return Fail(Options, TflashLineTooLong, Word);
    // Every matched option is stored, including -?, -G and -PBI:, which TflashApplyOptions skips.
    TFLASH_SETTING *Setting = &Options->Settings[Options->SettingCount];
    *Setting = {};
    Setting->Id = Option->Id;
    // Fixed block words such as -FV carry their code this way; -FT: overwrites it with the parsed
    // number.
    Setting->Value[0] = Option->Type;
    if (!ParseParameter(Option->Parameter, Parameter, Setting)) return Fail(Options, TflashBadNumber, Word);
    if (Option->Parameter == ParamName) {
      // ParseParameter accepts any name, so an empty one ("-PBI:") is refused here. PackageName
      // then points into the Argv word, which must outlive Options.
      if (*Parameter == 0) return Fail(Options, TflashBadNumber, Word);
      Options->PackageName = Parameter;
    }
    Options->SettingCount++;
    // Option words are appended as typed, with case and parameter kept; file names never reach
    // FilterWords.
    if (!AppendFilterWord(Options, Word)) return Fail(Options, TflashLineTooLong, Word);
    switch (Option->Id) {
      case OptHelp:
        Help = TRUE;
        break;
      case OptSave:
        // -G and a query option exclude each other in either order. Both branches report the -G
        // word.
        if (Query) return Fail(Options, TflashModeConflict, Word);
        Save = TRUE;
        // A second -G after a save name was taken does not wait for another name. A file word
        // after it becomes ImageFile and later fails as an extra file.
        SaveNameNext = Options->SaveFile == nullptr;
        ModeWord = Word;
        break;
      case OptQueryProtectMap:
      case OptQueryRegionMap:
        if (Save) return Fail(Options, TflashModeConflict, ModeWord);
        Query = TRUE;
        break;
      default:
        break;
    }
  }
  // Help wins over save, save over query, and update is the default. Errors found in the loop
  // still fail even with -?.
  if (Help) {
    Options->Mode = TflashModeHelp;
  } else if (Save) {
    Options->Mode = TflashModeSave;
    // A name written before -G is the save name.
    if (Options->SaveFile == nullptr)
      Options->SaveFile = Options->ImageFile;
    else if (Options->ImageFile != nullptr)
      return Fail(Options, TflashExtraFile, Options->ImageFile);
    // Save mode never carries an image; a NULL SaveFile at this point means no name was given at
    // all.
    Options->ImageFile = nullptr;
  } else if (Query) {
    Options->Mode = TflashModeQuery;
  } else {
    Options->Mode = TflashModeUpdate;
    // Only update mode needs an image. Help and query accept a line without one, and a query keeps
    // any image name given.
    if (Options->ImageFile == nullptr) return Fail(Options, TflashNoImageFile, nullptr);
  }
  return TRUE;
}

VOID TflashApplyOptions(const TFLASH_OPTIONS *Options, FUNCTIONAL_SWITCH *S) {
  // Settings are applied in command-line order, so a later option overrides an earlier one on the
  // same field; e.g. -R then -N leaves both Reboot and Shutdown 0.
  for (UINT32 Index = 0; Index < Options->SettingCount; Index++) {
    const UINT32 *V = Options->Settings[Index].Value;
    switch ((OPTION_ID)Options->Settings[Index].Id) {
      case OptCheckBattery:
        S->CheckDC = 1;
        break;
      case OptNoAcCheck:
        S->CheckAC = 0;
        break;
      case OptAcAndBattery:
        S->CheckAC = 1;
        S->CheckDC = 1;
        break;
      case OptFlashAll:
        S->FlashAll = 1;
        break;
      case OptFlashType:
        S->FlashType[V[0]] = 1;  // bounded by the parser
        break;
      case OptBios:
        S->Bios = 1;
        break;
      case OptGbe:
        S->GbE = 1;
        break;
      case OptMe:
        S->ME = 1;
        break;
      case OptDesc:
        S->DESC = 1;
        break;
      case OptPlatformData:
        S->PlatformData = 1;
        break;
      case OptClearCmos:
        S->ClearCMOS = 1;
        break;
      case OptNoCompare:
        S->CompareBeforeWrite = 0;
        break;
      case OptNoIdDisplay:
        S->ShowModelName = 0;
        S->ShowVersion = 0;
        break;
      case OptPartial:
        S->UpdateFSA = 1;
        S->UpdateOffset = V[0];
        S->UpdateSize = V[1];
        S->UpdateAddress = V[2];
        break;
      case OptEc:
        S->UpdateEc = 1;
        break;
      case OptEcWithBios:
        S->UpdateEcWithBios = 1;
        break;
      case OptEcWithPercentage:
        S->UpdateEcWithPercentage = 1;
        break;
      case OptEcWithBiosAndPercentage:
        S->UpdateEcWithBiosAndPercentage = 1;
        break;
      case OptSkipModelCheck:
        S->SkipModelCheck = 1;
        break;
      case OptNoReboot:
        S->Reboot = 0;
        S->Shutdown = 0;
        break;
      case OptReboot:
        S->Reboot = 1;
        S->Shutdown = 0;
        break;
      case OptShutdown:
        S->Reboot = 0;
        S->Shutdown = 1;
        break;
      case OptQueryProtectMap:
        S->QueryProtectMap = 1;
        break;
      case OptQueryRegionMap:
        S->QueryRegionMap = 1;
        break;
      case OptSmiRetry:
        S->SMIErrorRetryCount = (UINT8)V[0];
        // e.g. -RT:3,250 gives 3 retries and 250000 µs; the bound on V[1] keeps the product within
        // 32 bits.
        S->SMIErrorRetryDelay = V[1] * 1000;  // milliseconds on the command line
        break;
      case OptConfirm:
        S->Confirm = 1;
        break;
      case OptVerifyChecksum:
        S->VerifyChecksum = 1;
        break;
      case OptVerifyRetry:
        S->VerifyErrorRetryCount = V[0];
        break;
      case OptHelp:
      case OptSave:
      case OptPackage:
        break;
    }
  }
}

// Quotes are removed and switch whether blanks split, so ab"c d"e becomes the single word abc de,
// and "" becomes an empty word. An unclosed quote runs to the end of the line.
UINTN TflashSplitCommandLine(CHAR16 *Line, CHAR16 **Argv, UINTN MaxArgs) {
  UINTN Count = 0;
  CHAR16 *Read = Line;
  // Text after the MaxArgs-th word is left unsplit and not counted.
  while (Count < MaxArgs) {
    while (*Read == ' ' || *Read == '\t') Read++;
    if (*Read == 0) break;
    // Words are rebuilt in place without their quotes; the output never
    // runs ahead of the input.
    CHAR16 *Write = Read;
    // Argv entries point into Line, so Line must stay alive and unchanged while they are used.
    Argv[Count++] = Write;
    BOOLEAN Quoted = FALSE;
    while (*Read != 0 && (Quoted || (*Read != ' ' && *Read != '\t'))) {
      if (*Read == '"') {
        Quoted = !Quoted;
        Read++;
        continue;
      }
      *Write++ = *Read++;
    }
    // Taken before the terminator is written. When no quote was dropped, Write equals Read, and
    // the 0 written over the blank would otherwise look like the end of the line.
    BOOLEAN End = *Read == 0;
    *Write = 0;
    if (End) break;
    Read++;
  }
  return Count;
}

}  // extern "C"
