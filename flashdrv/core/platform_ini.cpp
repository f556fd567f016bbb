// The platform.ini settings: the value record and its defaults, the loader
// over every section and key, the mapping into the settings record, the
// settings variable, the message table and the settings dump.
#include "flashdrv/core/platform_ini.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/features/command_filter.h"

extern "C" {

// The settings record that every loader step writes into. LoadKey reaches its fields by byte
// offset, and ApplyPlatformIniSettings and DumpPlatformIni read them by name. Keys missing from
// the text keep whatever value the record already held.
PLATFORM_INI_SETTINGS PlatformIniSettings;
// Pool block holding the normalised settings text. It is allocated as runtime-services data by
// ReserveIniBuffer and released by ReleaseIniBuffer.
CHAR8 *g_pbyIniBuffer;
// Length of the normalised text in g_pbyIniBuffer, not counting the terminator written after it.
UINT32 g_dwIniBufferSize;
// Allocated size of g_pbyIniBuffer. It is always the text size plus two at the time of allocation,
// and it only grows.
UINT32 g_dwIniBufferCapacity;

}  // extern "C"

namespace {

#define INI_SETTINGS_VARIABLE_GUID                                                 \
  {                                                                                \
    0x382AF2BB, 0xFFFF, 0xABCD, { 0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77 } \
  }
// Together with kIniSettingsVariableName, this names the variable that LoadOptionFromVariable
// reads once and then deletes.
const EFI_GUID kIniSettingsVariableGuid = INI_SETTINGS_VARIABLE_GUID;
const CHAR16 kIniSettingsVariableName[] = u"FlashINISettings";
// Size of the first GetVariable attempt. A larger variable costs one more allocation and a second
// call with the size the firmware reported.
constexpr UINTN kVariableFirstBufferBytes = 4096;
// A settings text, its added line feed and terminator must fit a 32-bit size.
constexpr UINT32 kIniTextMaxBytes = 0xFFFFFFF0u;

// Clamp for IniLevel keys. It equals LOG_LEVEL_MAX, so LogSetLevel accepts any loaded level
// instead of rejecting it and keeping the old one.
constexpr UINT32 kLogLevelMax = LOG_LEVEL_MAX;
// Message keys longer than this are cut to this many characters before the table lookup.
constexpr UINTN kMessageKeyChars = 127;

// Flash block type codes that the named [ForceFlash] keys stand for.
constexpr UINT8 kTypeBbPei = 0x00;
// These codes are indexes into ForceFlashType; CopyNamedTypeFlags writes exactly these eight
// entries.
constexpr UINT8 kTypeCpuMicrocode = 0x01;
constexpr UINT8 kTypeVariable = 0x02;
constexpr UINT8 kTypeDxe = 0x03;
constexpr UINT8 kTypeEc = 0x04;
constexpr UINT8 kTypeLogo = 0x05;
constexpr UINT8 kTypePassword = 0x0F;
constexpr UINT8 kTypeOemNvs = 0x10;

// [FlashComplete] Action and the override Action.
constexpr UINT32 kActionShutdown = 1;
// ApplyPlatformIniSettings compares these by equality. Any other Action value sets none of the
// matching switches.
constexpr UINT32 kActionReboot = 2;
constexpr UINT32 kOverrideS3 = 0;
constexpr UINT32 kOverrideReboot = 1;
constexpr UINT32 kOverrideShutdown = 2;
constexpr UINT32 kOverrideDoNothing = 3;

// [Platform_Check] and [Bios_Version_Check] Flag values.
constexpr UINT32 kCheckOn = 1;
// For Platform_Check, 3 takes the model check from the platform policy, 2 turns on multi-model
// checking, 1 turns the check on, and any other value turns it off. For Bios_Version_Check, 2
// takes the policy value.
constexpr UINT32 kCheckMultiModel = 2;
constexpr UINT32 kModelCheckByPolicy = 3;
constexpr UINT32 kVersionCheckByPolicy = 2;

// Chooses how LoadKey reads a key and stores it at the entry's offset.
enum INI_KIND : UINT8 {
  IniSectionPresent,  // flag: the section exists
  IniString,          // stored only when the key exists
  IniQuotedString,    // as IniString, '"' removed from both ends
  IniInteger,         // UINT32, absent keeps the field
  IniLevel,           // as IniInteger, values above 4 become 4
  IniFlag,            // UINT8: 1 when the value is exactly 1, else 0
  IniStringList,      // Count strings, key formatted from First on
  IniTypeFlagList,    // Count bytes, key formatted from First on; 1 sets, other values leave
  IniNamedTypeCopy,   // the named block type flags overwrite their per-type entries
};

// One row of the key table. First and Count matter only for the two list kinds; the other rows
// leave them zero.
struct INI_KEY {
  const CHAR8 *Section;
  const CHAR8 *Key;  // a format with one index for the lists
  INI_KIND Kind;
  UINT32 Offset;
  UINT16 First;
  UINT16 Count;
};

// Byte offset of a field in PlatformIniSettings, stored in the table and turned back into a
// pointer by FieldAt.
#define FIELD(Name) (UINT32) offsetof(PLATFORM_INI_SETTINGS, Name)

// Every key in the order the loader reads them.
constexpr INI_KEY kIniKeys[] = {
    {"CommonFlash", "", IniSectionPresent, FIELD(EnableCommonFlash)},
    {"CommonFlash", "SwitchString", IniString, FIELD(SwitchString)},
    {"CommonFlash", "ErrorMsg%02x", IniStringList, FIELD(ErrorMsg), 0, INI_ERROR_MESSAGES},
    {"MULTI_FD", "Flag", IniInteger, FIELD(MultiFdFlag)},
    {"MULTI_FD", "FD#%02d", IniStringList, FIELD(MultiFd), 0, INI_MULTI_FD_ENTRIES},
    {"AC_Adapter", "Flag", IniInteger, FIELD(AcAdapterFlag)},
    {"AC_Adapter", "BatteryCheck", IniInteger, FIELD(BatteryCheck)},
    {"AC_Adapter", "BatteryBound", IniInteger, FIELD(BatteryBound)},
    {"AC_Adapter", "LauncherAcWarning", IniString, FIELD(LauncherAcWarning)},
    {"AC_Adapter", "SecurityAcWarning", IniString, FIELD(SecurityAcWarning)},
    {"Platform_Check", "Flag", IniInteger, FIELD(PlatformCheckFlag)},
    {"Platform_Check", "PlatformName%d", IniStringList, FIELD(PlatformName), 1, INI_PLATFORM_NAMES},
    {"PlatformVersion", "Flag", IniInteger, FIELD(PlatformVersionFlag)},
    {"PlatformVersion", "Version%d", IniStringList, FIELD(PlatformVersion), 1, INI_PLATFORM_VERSIONS},
    {"Bios_Version_Check", "Flag", IniInteger, FIELD(BiosVersionCheckFlag)},
    {"Bios_Version_Check", "CheckByBios", IniFlag, FIELD(CheckByBios)},
    {"Bios_Version_Check", "CheckByBiosErrorMessage", IniQuotedString, FIELD(CheckByBiosErrorMessage)},
    {"BIOSVersionFormat", "BIOSVFEnable", IniFlag, FIELD(BIOSVFEnable)},
    {"BIOSVersionFormat", "VersionFormat", IniString, FIELD(VersionFormat)},
    {"FlashComplete", "Action", IniInteger, FIELD(FlashCompleteAction)},
    {"FlashSecureBIOSOverride", "EnableFlashSecureBIOSOverride", IniFlag, FIELD(EnableFlashSecureBIOSOverride)},
    {"FlashSecureBiosOverride", "Action", IniInteger, FIELD(OverrideAction)},
    {"ForceFlash", "ALL", IniFlag, FIELD(ForceFlashAll)},
    {"ForceFlash", "BB_PEI", IniFlag, FIELD(BB_PEI)},
    {"ForceFlash", "CPU_Microcode", IniFlag, FIELD(CPU_Microcode)},
    {"ForceFlash", "Variable", IniFlag, FIELD(Variable)},
    {"ForceFlash", "DXE", IniFlag, FIELD(DXE)},
    {"ForceFlash", "EC", IniFlag, FIELD(EC)},
    {"ForceFlash", "Password", IniFlag, FIELD(Password)},
    {"ForceFlash", "OEM_NVS", IniFlag, FIELD(OEM_NVS)},
    {"ForceFlash", "Logo", IniFlag, FIELD(Logo)},
    {"ForceFlash", "", IniNamedTypeCopy, FIELD(ForceFlashType)},
    {"ForceFlash", "Type#%02x", IniTypeFlagList, FIELD(ForceFlashType), 0, INI_FORCE_FLASH_TYPES},
    {"ForceFlash", "ALP", IniFlag, FIELD(ALP)},
    {"Region", "BIOS", IniFlag, FIELD(RegionBios)},
    {"Region", "GbE", IniFlag, FIELD(RegionGbE)},
    {"Region", "ME", IniFlag, FIELD(RegionME)},
    {"Region", "DESC", IniFlag, FIELD(RegionDESC)},
    {"Region", "Platform_Data", IniFlag, FIELD(RegionPlatformData)},
    {"UpdateEC", "Progress_Bar", IniFlag, FIELD(Progress_Bar)},
    {"UpdateOEMME", "MEFileName", IniString, FIELD(MEFileName)},
    {"Log_file", "Flag", IniInteger, FIELD(LogFileFlag)},
    {"Log_file", "FileName", IniString, FIELD(LogFileName)},
    {"Log_file", "Level", IniLevel, FIELD(LogFileLevel)},
    {"ReturnErrorCode", "FileNotFound", IniInteger, FIELD(ReturnErrorCode[0])},
    {"ReturnErrorCode", "ErrorBeforeFlash", IniInteger, FIELD(ReturnErrorCode[1])},
    {"ReturnErrorCode", "BatteryNotConnect", IniInteger, FIELD(ReturnErrorCode[2])},
    {"ReturnErrorCode", "BatteryCapacityNotEnough", IniInteger, FIELD(ReturnErrorCode[3])},
    {"ReturnErrorCode", "WriteROMFail", IniInteger, FIELD(ReturnErrorCode[4])},
    {"ReturnErrorCode", "WriteECFail", IniInteger, FIELD(ReturnErrorCode[5])},
    {"ReturnErrorCode", "WriteExtraDataFail", IniInteger, FIELD(ReturnErrorCode[6])},
    {"ReturnCodeDefinition", "RETURN_SUCCESSFUL", IniInteger, FIELD(ReturnCodeDefinition[0])},
    {"ReturnCodeDefinition", "RETURN_MODEL_CHECK_FAIL", IniInteger, FIELD(ReturnCodeDefinition[1])},
    {"ReturnCodeDefinition", "RETURN_USER_CONFIRM_CANCEL", IniInteger, FIELD(ReturnCodeDefinition[2])},
    {"ReturnCodeDefinition", "RETURN_AC_NOT_CONNECT", IniInteger, FIELD(ReturnCodeDefinition[3])},
    {"ReturnCodeDefinition", "RETURN_LOAD_DRIVER_FAIL", IniInteger, FIELD(ReturnCodeDefinition[4])},
    {"ReturnCodeDefinition", "RETURN_NEED_REBOOT", IniInteger, FIELD(ReturnCodeDefinition[5])},
    {"ReturnCodeDefinition", "RETURN_USER_EXIT", IniInteger, FIELD(ReturnCodeDefinition[6])},
    {"ReturnCodeDefinition", "RETURN_SAME_VERSION_CHECK", IniInteger, FIELD(ReturnCodeDefinition[7])},
    {"Others", "DisableCompare", IniInteger, FIELD(DisableCompare)},
    {"Others", "DisableVerify", IniInteger, FIELD(DisableVerify)},
    {"Others", "VerifyErrorRetry", IniInteger, FIELD(VerifyErrorRetry)},
    {"Others", "SMIErrorRetryDelay", IniInteger, FIELD(SMIErrorRetryDelay)},
    {"Others", "SMIErrorRetry", IniInteger, FIELD(SMIErrorRetry)},
    {"Others", "DisableSecureCapsuleFlash", IniFlag, FIELD(DisableSecureCapsuleFlash)},
    {"FactoryCopy", "Restore", IniFlag, FIELD(FactoryCopyRestore)},
    {"SecurityFlashFactoryUpdate", "UpdateNvStorage", IniFlag, FIELD(UpdateNvStorage)},
    {"SecurityFlashFactoryUpdate", "UpdateFactoryCopy", IniFlag, FIELD(UpdateFactoryCopy)},
    {"EngineeringErrorDisable", "SkipSecureBootProtectionCheck", IniFlag, FIELD(SkipSecureBootProtectionCheck)},
};

#undef FIELD

// Copied in by ResetPlatformIniSettings. Index order matches the order of the ReturnErrorCode and
// ReturnCodeDefinition keys in kIniKeys.
constexpr UINT32 kReturnErrorCodeDefaults[INI_RETURN_ERROR_CODES] = {3, 4, 4, 4, 5, 6, 7};
constexpr UINT32 kReturnCodeDefinitionDefaults[INI_RETURN_CODE_DEFINITIONS] = {0,   259,  1602, 1602,
                                                                               259, 3010, 1602, 1602};

// Turns a table offset into a byte pointer inside the settings record.
UINT8 *FieldAt(UINT32 Offset) { return (UINT8 *)&PlatformIniSettings + Offset; }

// Goes through CopyMemory, so the read does not depend on how the field at Offset is aligned.
UINT32 ReadUint32(UINT32 Offset) {
  UINT32 Value;
  CopyMemory(&Value, FieldAt(Offset), sizeof(Value));
  return Value;
}

// The write counterpart of ReadUint32, also byte-wise.
VOID WriteUint32(UINT32 Offset, UINT32 Value) { CopyMemory(FieldAt(Offset), &Value, sizeof(Value)); }

// Leaves Field untouched when the key is absent. The value is read into a local INI_VALUE_BYTES
// buffer and copied whole, so the field must hold that many bytes.
VOID ReadString(const CHAR8 *Section, const CHAR8 *Key, CHAR8 *Field, BOOLEAN Unquote) {
  CHAR8 Value[INI_VALUE_BYTES];
  if (IniGetString(Section, Key, Value)) {
    if (Unquote) {
      AsciiStrTrim(Value, '"');
    }
    AsciiStrCpy(Field, Value);
  }
}

// A flag keeps its current 0 or 1 when its key is absent.
UINT8 ReadFlag(const CHAR8 *Section, const CHAR8 *Key, UINT8 Current) {
  // The current value is passed as the default, so an absent key keeps it. A present key gives 1
  // only for the value 1. For example, Current 1 with "BIOS=2" gives 0.
  return IniGetInteger(Section, Key, Current) == 1 ? 1 : 0;
}

// Overwrites the eight named entries with the flags just read, zeros included. The Type#xx list
// that follows can then only add types: with BB_PEI=0 and Type#00=1, entry 0 ends as 1.
VOID CopyNamedTypeFlags(VOID) {
  PLATFORM_INI_SETTINGS *S = &PlatformIniSettings;
  S->ForceFlashType[kTypeBbPei] = S->BB_PEI;
  S->ForceFlashType[kTypeCpuMicrocode] = S->CPU_Microcode;
  S->ForceFlashType[kTypeVariable] = S->Variable;
  S->ForceFlashType[kTypeDxe] = S->DXE;
  S->ForceFlashType[kTypeEc] = S->EC;
  S->ForceFlashType[kTypeLogo] = S->Logo;
  S->ForceFlashType[kTypePassword] = S->Password;
  S->ForceFlashType[kTypeOemNvs] = S->OEM_NVS;
}

// Handles one table row. The only state shared between rows is the settings record, so the table
// order decides which row wins when two rows touch the same field.
VOID LoadKey(const INI_KEY &Entry) {
  switch (Entry.Kind) {
    case IniSectionPresent:
      *FieldAt(Entry.Offset) = IniHasSection(Entry.Section) ? 1 : 0;
      break;
    case IniString:
    case IniQuotedString:
      ReadString(Entry.Section, Entry.Key, (CHAR8 *)FieldAt(Entry.Offset), Entry.Kind == IniQuotedString);
      break;
    case IniInteger:
      // The field's own value is the default, so an absent key leaves the earlier or reset value
      // in place.
      WriteUint32(Entry.Offset, IniGetInteger(Entry.Section, Entry.Key, ReadUint32(Entry.Offset)));
      break;
    case IniLevel: {
      const UINT32 Level = IniGetInteger(Entry.Section, Entry.Key, ReadUint32(Entry.Offset));
      // Example: Level=7 is stored as 4, and Level=3 is kept.
      WriteUint32(Entry.Offset, Level > kLogLevelMax ? kLogLevelMax : Level);
      break;
    }
    case IniFlag:
      *FieldAt(Entry.Offset) = ReadFlag(Entry.Section, Entry.Key, *FieldAt(Entry.Offset));
      break;
    case IniStringList:
    case IniTypeFlagList:
      // Key names are built from First + Index. For example, PlatformName%d with First 1 reads
      // PlatformName1 upward, and Type#%02x with First 0 reads Type#00 upward. String entries are
      // INI_VALUE_BYTES apart in the field.
      for (UINT16 Index = 0; Index < Entry.Count; Index++) {
        CHAR8 Key[INI_NAME_BYTES];
        // The key table holds the numbered key names as formats with one %d.
        output_abi::FormatAsciiString(Key, sizeof(Key), Entry.Key, (UINT32)(Entry.First + Index));
        if (Entry.Kind == IniStringList) {
          ReadString(Entry.Section, Key, (CHAR8 *)FieldAt(Entry.Offset) + (UINTN)Index * INI_VALUE_BYTES, FALSE);
        } else if (IniGetInteger(Entry.Section, Key, 0) == 1) {
          FieldAt(Entry.Offset)[Index] = 1;
        }
      }
      break;
    case IniNamedTypeCopy:
      CopyNamedTypeFlags();
      break;
  }
}

// Makes room in g_pbyIniBuffer for the normalised form of a text of
// TextSize bytes: a line feed more at most, and the terminator. A failed
// allocation keeps the earlier text.
EFI_STATUS ReserveIniBuffer(UINT32 TextSize) {
  // With this limit, TextSize + 2 cannot wrap: 0xFFFFFFF0 + 2 still fits in 32 bits.
  if (TextSize > kIniTextMaxBytes) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const UINT32 Needed = TextSize + 2;
  // An existing buffer that is big enough is reused as it is; the buffer never shrinks.
  if (g_pbyIniBuffer != nullptr && g_dwIniBufferCapacity >= Needed) {
    return EFI_SUCCESS;
  }
  if (g_pbyIniBuffer == nullptr) {
    // Logged only on the first allocation, not when an existing buffer is replaced.
    LogPrint(LOG_LEVEL_DETAIL, u"Allocate memory\n");
  }
  VOID *Block = nullptr;
  // The allocation is made as EfiRuntimeServicesData through gBS directly; the zeroing follows
  // separately.
  EFI_STATUS Status = gBS->AllocatePool(EfiRuntimeServicesData, Needed, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SetMemory(Block, Needed, 0);
  // The old block is freed only after the new one exists, so a failed allocation keeps the earlier
  // text. Its contents are not carried over.
  if (g_pbyIniBuffer != nullptr) {
    gBS->FreePool(g_pbyIniBuffer);
  }
  g_pbyIniBuffer = (CHAR8 *)Block;
  g_dwIniBufferCapacity = Needed;
  return EFI_SUCCESS;
}

// The platform's command filter forces back the settings it does not allow.
VOID ApplyCommandFilter(VOID) {
  // The copy is taken and released here on every call. A null Bitmap means there is nothing to
  // check, but the copy is released either way.
  COMMAND_FILTER_COPY Filter;
  TakeCommandFilter(&Filter);
  if (Filter.Bitmap != nullptr) {
    // Receives both the switch record and the settings record, so it can force values in either.
    ChkFilterTblIni(Filter.Bitmap, Filter.Length, &g_sFunctionalSwitch, &PlatformIniSettings);
  }
  ReleaseCommandFilter(&Filter);
}

// Entries whose first byte is zero are skipped. Keys are rebuilt from the same formats and
// starting numbers as in kIniKeys.
VOID DumpList(const CHAR8 *KeyFormat, const CHAR8 (*Values)[INI_VALUE_BYTES], UINT32 First, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Values[Index][0] != '\0') {
      CHAR8 Key[INI_NAME_BYTES];
      output_abi::FormatAsciiString(Key, sizeof(Key), KeyFormat, First + Index);
      LogPrint(LOG_LEVEL_DETAIL, u"%a=%a\r\n", Key, Values[Index]);
    }
  }
}

}  // namespace

extern "C" {

// Zeroes the whole record and then sets the non-zero defaults. Every other field, string or flag
// starts as 0 or empty, and LoadKey keeps these values for absent keys.
VOID ResetPlatformIniSettings(VOID) {
  PLATFORM_INI_SETTINGS *S = &PlatformIniSettings;
  SetMemory(S, sizeof(*S), 0);
  S->BatteryBound = 255;
  S->AcAdapterFlag = 1;
  // With these defaults, the model and version checks follow the platform policy until the text
  // says otherwise.
  S->PlatformCheckFlag = kModelCheckByPolicy;
  S->BiosVersionCheckFlag = kVersionCheckByPolicy;
  S->FlashCompleteAction = kActionReboot;
  S->OverrideAction = kOverrideReboot;
  S->Progress_Bar = 1;
  AsciiStrCpy(S->LogFileName, "TarvenFlash.Log");
  CopyMemory(S->ReturnErrorCode, kReturnErrorCodeDefaults, sizeof(S->ReturnErrorCode));
  CopyMemory(S->ReturnCodeDefinition, kReturnCodeDefinitionDefaults, sizeof(S->ReturnCodeDefinition));
  S->VerifyErrorRetry = 3;
  S->SMIErrorRetryDelay = 100;
  S->SMIErrorRetry = 5;
}

// Maps the loaded settings and PlatformInfoFlags into g_sFunctionalSwitch. Some switches are
// assigned outright, while others are only ever set or only ever cleared, as marked below.
VOID ApplyPlatformIniSettings(VOID) {
  const PLATFORM_INI_SETTINGS *Ini = &PlatformIniSettings;
  const PLATFORM_INFO_FLAGS *Policy = &PlatformInfoFlags;
  FUNCTIONAL_SWITCH *S = &g_sFunctionalSwitch;

  S->VerifyChecksum = Policy->VerifyChecksum;
  S->DisableSecureCapsuleFlash = Ini->DisableSecureCapsuleFlash;

  if (Ini->PlatformCheckFlag == kModelCheckByPolicy) {
    S->CheckModelName = Policy->ModelNameCheck;
  } else if (Ini->PlatformCheckFlag == kCheckMultiModel) {
    S->MultiModelName = 1;  // set here, never cleared
    S->CheckModelName = 1;
  } else {
    // A value of 0, or any value other than 1, 2 or 3 such as 5, turns the model check off.
    S->CheckModelName = Ini->PlatformCheckFlag == kCheckOn;
  }
  if (Ini->BiosVersionCheckFlag == kVersionCheckByPolicy) {
    S->CheckVersion = Policy->ModelVersionCheck;
  } else {
    S->CheckVersion = Ini->BiosVersionCheckFlag == kCheckOn;
  }

  S->ShowModelName = Policy->ShowName;
  S->ShowVersion = Policy->ShowVersion;
  S->AllowSameVersionUpdate = Policy->AllowSameVersion;

  S->VersionCheckByBios = Ini->CheckByBios;
  S->EnableVersionFormat = Ini->BIOSVFEnable;
  // Only exactly 1 turns a check on; 2 leaves it off.
  S->CheckAC = Ini->AcAdapterFlag == 1;
  S->CheckDC = Ini->BatteryCheck == 1;

  // Truncated to 8 bits: a setting of 300 becomes 44.
  S->SMIErrorRetryCount = (UINT8)Ini->SMIErrorRetry;
  S->SMIErrorRetryDelay = Ini->SMIErrorRetryDelay;
  S->VerifyErrorRetryCount = Ini->VerifyErrorRetry;
  S->FlashAll = Ini->ForceFlashAll;
  // Forced block types accumulate: a load never clears one.
  for (UINTN Type = 0; Type < INI_FORCE_FLASH_TYPES; Type++) {
    if (Ini->ForceFlashType[Type] != 0) {
      S->FlashType[Type] = 1;
    }
  }
  // Needs both the platform policy and the text; either one alone leaves it off.
  S->AllowAlp = Policy->AllowAlp == 1 && Ini->ALP == 1;

  S->Bios = Ini->RegionBios;
  S->GbE = Ini->RegionGbE;
  S->ME = Ini->RegionME;
  S->DESC = Ini->RegionDESC;
  S->PlatformData = Ini->RegionPlatformData;

  // This switch is only ever cleared here. When neither condition holds, it keeps its earlier
  // value.
  if (Ini->DisableCompare == 1 || Policy->AllowCompare == 0) {
    S->CompareBeforeWrite = 0;
  }
  S->VerifyAfterWrite = Ini->DisableVerify == 0;

  // An Action other than 1 or 2 leaves both Reboot and Shutdown off.
  S->Reboot = Ini->FlashCompleteAction == kActionReboot;
  S->Shutdown = Ini->FlashCompleteAction == kActionShutdown;
  // When the override is not enabled, all four override switches keep their earlier values.
  if (Ini->EnableFlashSecureBIOSOverride == 1) {
    S->OverrideReboot = Ini->OverrideAction == kOverrideReboot;
    S->OverrideShutdown = Ini->OverrideAction == kOverrideShutdown;
    S->OverrideS3 = Ini->OverrideAction == kOverrideS3;
    S->OverrideDoNothing = Ini->OverrideAction == kOverrideDoNothing;
  }

  S->RestoreFactoryCopy = Ini->FactoryCopyRestore;
  S->UpdateFactoryCopy = Ini->UpdateFactoryCopy;
  S->UpdateNvStorage = Ini->UpdateNvStorage;
  S->SkipSecureBootProtectionCheck = Ini->SkipSecureBootProtectionCheck;

  S->DebugLog = Ini->LogFileFlag == 1;
  // Already limited to 4 by the IniLevel key kind.
  S->DebugLevel = (UINT8)Ini->LogFileLevel;
  CHAR16 FileName[ASCII_TO_UNICODE_MAX_CHARS + 1];
  // The ASCII name is widened into a local buffer, and the whole buffer, terminator included, is
  // copied into the switch record.
  AsciiToUnicode(Ini->LogFileName, FileName);
  CopyMemory(S->LogFileName, FileName, sizeof(FileName));

  S->EnableMultiFd = Ini->MultiFdFlag == 1;
  // A non-empty MEFileName is what turns the OEM ME update on.
  S->UpdateOEMME = Ini->MEFileName[0] != '\0';
}

// Writes the current settings at level 4 in an ini-like layout. Each LogPrint is dropped unless
// the log is open at that level, which is why LoadOption calls this after LogOpen.
VOID DumpPlatformIni(VOID) {
  const PLATFORM_INI_SETTINGS *S = &PlatformIniSettings;
  constexpr UINT8 L = LOG_LEVEL_DETAIL;

  LogPrint(L, u"\r\n========== Platform.ini Settings Start ==========\r\n");
  LogPrint(L, u"\r\n[CommonFlash]\r\n");
  LogPrint(L, u"EnableCommonFlash=%d\r\n", (UINT32)S->EnableCommonFlash);
  LogPrint(L, u"SwitchString=%a\r\n", S->SwitchString);
  DumpList("ErrorMsg%02x", S->ErrorMsg, 0, INI_ERROR_MESSAGES);

  LogPrint(L, u"\r\n[MULTI_FD]\r\n");
  LogPrint(L, u"Flag=%d\r\n", S->MultiFdFlag);
  LogPrint(L, u";FD# support 00~99 (dec), empty string doesn't log in this file\r\n");
  DumpList("FD#%02d", S->MultiFd, 0, INI_MULTI_FD_ENTRIES);

  LogPrint(L, u"[AC_Adapter]\r\nFlag=%d\r\nBatteryCheck=%d\r\nBatteryBound=%d\r\n\r\n", S->AcAdapterFlag,
           S->BatteryCheck, S->BatteryBound);

  LogPrint(L, u"[Platform_Check]\r\nFlag=%d\r\n;PlatformName support 0~20, empty string doesn't log in this file\r\n",
           S->PlatformCheckFlag);
  DumpList("PlatformName%d", S->PlatformName, 1, INI_PLATFORM_NAMES);

  LogPrint(L, u"\r\n[PlatformVersion]\r\n");
  LogPrint(L, u"Flag=%d\r\n", S->PlatformVersionFlag);
  LogPrint(L, u";Version support 0~20, empty string doesn't log in this file\r\n");
  DumpList("Version%d", S->PlatformVersion, 1, INI_PLATFORM_VERSIONS);

  LogPrint(L, u"[Bios_Version_Check]\r\nFlag=%d\r\nCheckByBios=%d\r\nCheckByBiosErrorMessage=\"%a\"\r\n\r\n",
           S->BiosVersionCheckFlag, (UINT32)S->CheckByBios, S->CheckByBiosErrorMessage);
  LogPrint(L, u"\r\n[BIOSVersionFormat]\r\nBIOSVFEnable=%d\r\nVersionFormat=%a\r\n\r\n", (UINT32)S->BIOSVFEnable,
           S->VersionFormat);

  LogPrint(L, u"\r\n[FlashComplete]\r\n");
  LogPrint(L, u"Action=%d\r\n", S->FlashCompleteAction);
  LogPrint(L, u"\r\n[FlashSecureBIOSOverride]\r\n");
  LogPrint(L, u"EnableFlashSecureBIOSOverride=%d\r\n", (UINT32)S->EnableFlashSecureBIOSOverride);
  LogPrint(L, u"Action=%d\r\n", S->OverrideAction);

  LogPrint(L,
           u"[ForceFlash]\r\nALL=%d\r\nBB_PEI=%d\r\nCPU_Microcode=%d\r\nVariable=%d\r\nDXE=%d\r\nEC=%d\r\n"
           u"Password=%d\r\nOEM_NVS=%d\r\nLogo=%d\r\n;Type# support 01~FE (hex), the item of value is 0 doesn't log "
           u"in this file\r\n\r\n",
           (UINT32)S->ForceFlashAll, (UINT32)S->BB_PEI, (UINT32)S->CPU_Microcode, (UINT32)S->Variable, (UINT32)S->DXE,
           (UINT32)S->EC, (UINT32)S->Password, (UINT32)S->OEM_NVS, (UINT32)S->Logo);
  // Only entries equal to 1 are written, which matches the ";Type#" note printed just above.
  for (UINT32 Type = 0; Type < INI_FORCE_FLASH_TYPES; Type++) {
    if (S->ForceFlashType[Type] == 1) {
      CHAR8 Key[INI_NAME_BYTES];
      FormatAsciiString(Key, sizeof(Key), "Type#%02x", Type);
      LogPrint(L, u"%a=%d\r\n", Key, (UINT32)1);
    }
  }

  LogPrint(L, u"[Region]\r\nBIOS=%d\r\nGbE=%d\r\nME=%d\r\nDESC=%d\r\nPlatform_Data=%d\r\n\r\n", (UINT32)S->RegionBios,
           (UINT32)S->RegionGbE, (UINT32)S->RegionME, (UINT32)S->RegionDESC, (UINT32)S->RegionPlatformData);
  LogPrint(L, u"\r\n[UpdateEC]\r\n");
  LogPrint(L, u"Progress_Bar=%d\r\n", (UINT32)S->Progress_Bar);

  LogPrint(L, u"[Log_file]\r\nFlag=%d\r\nFileName=%a\r\nLevel=%d\r\n\r\n", S->LogFileFlag, S->LogFileName,
           S->LogFileLevel);

  const UINT32 *E = S->ReturnErrorCode;
  LogPrint(L,
           u"[ReturnErrorCode]\r\nFileNotFound=%d\r\nErrorBeforeFlash=%d\r\nBatteryNotConnect=%d\r\n"
           u"BatteryCapacityNotEnough=%d\r\nWriteROMFail=%d\r\nWriteECFail=%d\r\nWriteExtraDataFail=%d\r\n\r\n",
           E[0], E[1], E[2], E[3], E[4], E[5], E[6]);
  const UINT32 *R = S->ReturnCodeDefinition;
  LogPrint(L,
           u"[ReturnCodeDefinition]\r\nRETURN_SUCCESSFUL=%d\r\nRETURN_MODEL_CHECK_FAIL=%d\r\n"
           u"RETURN_USER_CONFIRM_CANCEL=%d\r\nRETURN_AC_NOT_CONNECT=%d\r\nRETURN_LOAD_DRIVER_FAIL=%d\r\n"
           u"RETURN_NEED_REBOOT=%d\r\nRETURN_USER_EXIT=%d\r\nRETURN_SAME_VERSION_CHECK=%d\r\n\r\n",
           R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7]);

  LogPrint(L,
           u"[Others]\r\nDisableCompare=%d\r\nDisableVerify=%d\r\nVerifyErrorRetry=%d\r\nSMIErrorRetryDelay=%d\r\n"
           u"SMIErrorRetry=%d\r\nDisableSecureCapsuleFlash=%d\r\n\r\n",
           S->DisableCompare, S->DisableVerify, S->VerifyErrorRetry, S->SMIErrorRetryDelay, S->SMIErrorRetry,
           (UINT32)S->DisableSecureCapsuleFlash);

  LogPrint(L, u"\r\n[FactoryCopy]\r\n");
  LogPrint(L, u"Restore=%d\r\n", (UINT32)S->FactoryCopyRestore);
  // These sections appear only when one of their flags is 1.
  if (S->UpdateNvStorage == 1 || S->UpdateFactoryCopy == 1) {
    LogPrint(L, u"\r\n[SecurityFlashFactoryUpdate]\r\n");
    if (S->UpdateNvStorage == 1) {
      LogPrint(L, u"UpdateNvStorage=%d\r\n", (UINT32)S->UpdateNvStorage);
    }
    if (S->UpdateFactoryCopy == 1) {
      LogPrint(L, u"UpdateFactoryCopy=%d\r\n", (UINT32)S->UpdateFactoryCopy);
    }
  }
  if (S->SkipSecureBootProtectionCheck == 1) {
    LogPrint(L, u"\r\n[EngineeringErrorDisable]\r\n");
    LogPrint(L, u"SkipSecureBootProtectionCheck=%d\r\n", (UINT32)S->SkipSecureBootProtectionCheck);
  }
  LogPrint(L, u"\r\n=========== Platform.ini Settings End ===========\r\n");
}

// Strips comment lines from the caller's text, normalises it into g_pbyIniBuffer, copies it back,
// then reads every key, applies the command filter around the mapping, sets up the log from the
// new switches and dumps the result. *IniSize returns the size of the text copied back.
VOID LoadOption(CHAR8 *IniText, UINT32 *IniSize) {
  TraceEnter(u"LoadOption");
  if (IniText == nullptr || IniSize == nullptr) {
    TraceExit(u"LoadOption (No settings text)");
    return;
  }
  // The original size bounds the copy back, so the caller's text is never written past its first
  // length.
  const UINT32 Given = *IniSize;
  *IniSize = IniRemoveCommentLines(IniText, *IniSize);

  // Normalising adds a line feed to a last line without one, so the result
  // is built in the driver's buffer; the caller's text only ever shrinks.
  EFI_STATUS Status = ReserveIniBuffer(*IniSize);
  if (EFI_ERROR(Status)) {
    LogPrint(LOG_LEVEL_DETAIL, u"<=== LoadOption (AllocatePool g_pbyIniBuffer fail: %r)\n", Status);
    return;
  }
  // The capacity of TextSize + 2 leaves room for the added line feed and the terminator written
  // next.
  const UINT32 Size = IniNormalizeText(IniText, *IniSize, g_pbyIniBuffer);
  g_pbyIniBuffer[Size] = '\0';
  g_dwIniBufferSize = Size;
  // Example: given 100 bytes, with no comments removed and a line feed added, Size is 101. The
  // caller then gets 100 bytes and the final line feed stays only in g_pbyIniBuffer.
  const UINT32 Returned = Size < Given ? Size : Given;
  CopyMemory(IniText, g_pbyIniBuffer, Returned);
  *IniSize = Returned;

  // Rows run in table order; the ForceFlash rows rely on that order.
  for (const INI_KEY &Entry : kIniKeys) {
    LoadKey(Entry);
  }
  // The filter forces the loaded values before they are mapped, and once
  // more after the mapping, which writes the region and block-type switches
  // straight from the text: an option the platform forbids stays off.
  ApplyCommandFilter();
  ApplyPlatformIniSettings();
  ApplyCommandFilter();

  // The level is set before the log is opened, and LogOpen(FALSE) only disables the log. The path
  // is rebuilt on every load, with "Driver" inserted before the name's extension.
  LogSetLevel(g_sFunctionalSwitch.DebugLevel);
  CHAR16 FileName[sizeof(g_sFunctionalSwitch.LogFileName) / sizeof(CHAR16)];
  CopyMemory(FileName, g_sFunctionalSwitch.LogFileName, sizeof(FileName));
  LogSetPath(FileName, TRUE);
  LogOpen(g_sFunctionalSwitch.DebugLog);

  // Runs after LogOpen, so the dump goes to the file just opened.
  DumpPlatformIni();
  TraceExit(u"LoadOption");
}

BOOLEAN LoadOptionFromVariable(VOID) {
  TraceEnter(u"LoadOptionFromVariable");
  // First attempt with 4096 bytes, zero-filled.
  UINTN DataSize = kVariableFirstBufferBytes;
  CHAR8 *Data = (CHAR8 *)AllocateZeroPool(DataSize);
  if (Data == nullptr) {
    LogPrint(LOG_LEVEL_DETAIL, u"Allocate variable data memory failed! %r\n", EFI_OUT_OF_RESOURCES);
    TraceExit(u"LoadOptionFromVariable (Allocate memory failed)");
    return FALSE;
  }
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      gRT->GetVariable(kIniSettingsVariableName, &kIniSettingsVariableGuid, &Attributes, &DataSize, Data);
  // On EFI_BUFFER_TOO_SMALL, DataSize holds the size the variable needs, and the second call uses
  // exactly that.
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FreePoolVar(&Data);
    Data = (CHAR8 *)AllocateZeroPool(DataSize);
    if (Data == nullptr) {
      LogPrint(LOG_LEVEL_DETAIL, u"Enlarge variable data buffer failed! %r\n", EFI_OUT_OF_RESOURCES);
      TraceExit(u"LoadOptionFromVariable (Enlarge memory failed)");
      return FALSE;
    }
    Status = gRT->GetVariable(kIniSettingsVariableName, &kIniSettingsVariableGuid, &Attributes, &DataSize, Data);
  }
  // The text is handed on with a 32-bit size.
  if (!EFI_ERROR(Status) && DataSize > kIniTextMaxBytes) {
    Status = EFI_BAD_BUFFER_SIZE;
  }
  if (EFI_ERROR(Status)) {
    FreePoolVar(&Data);
    LogPrint(LOG_LEVEL_DETAIL, u"Error: %r\n", Status);
    TraceExit(u"LoadOptionFromVariable (Error occur)");
    return FALSE;
  }
  // An empty variable counts as no settings, and nothing is loaded.
  if (DataSize == 0) {
    FreePoolVar(&Data);
    TraceExit(u"LoadOptionFromVariable (Empty variable)");
    return FALSE;
  }

  // Cannot lose bits, because of the size check above.
  UINT32 Size = (UINT32)DataSize;
  LoadOption(Data, &Size);

  // Consumed once: a later load must not pick up the same settings again.
  if (EFI_ERROR(gRT->SetVariable(kIniSettingsVariableName, &kIniSettingsVariableGuid, Attributes, 0, nullptr))) {
    TraceExit(u"LoadOptionFromVariable (Clear variable failed)");
  }
  FreePoolVar(&Data);
  TraceExit(u"LoadOptionFromVariable");
  return TRUE;
}

// Returns Default, or a new pool string holding the text followed by a line feed. Callers free the
// result only when it differs from Default, as ConsolePrintMessageString does.
CHAR16 *GetMessageString(const CHAR16 *Key, CHAR16 *Default) {
  if (Key == nullptr) {
    return Default;
  }
  CHAR8 AsciiKey[kMessageKeyChars + 1];
  UINTN Length = 0;
  // Copies at most 127 characters, keeping only the low byte of each CHAR16.
  for (; Length < kMessageKeyChars && Key[Length] != 0; Length++) {
    AsciiKey[Length] = (CHAR8)Key[Length];
  }
  AsciiKey[Length] = '\0';
  // The key is lower-cased before the MessageStringTable lookup.
  AsciiStrToLower(AsciiKey);

  CHAR8 Value[INI_VALUE_BYTES];
  if (!IniGetString("MessageStringTable", AsciiKey, Value)) {
    return Default;
  }
  // Escapes for line breaks; the replacements are shorter, so they stay in Value.
  CHAR8 *Text = Value;
  // Each two-character escape becomes one control character, so the text only shrinks in place.
  AsciiStrReplace(&Text, "\\r", "\r");
  AsciiStrReplace(&Text, "\\n", "\n");
  AsciiStrTrim(Text, '"');

  // The text, a line feed and the terminator.
  const UINTN TextLength = AsciiStrLen(Text);
  // Example: a 5-character text takes 7 CHAR16 values, or 14 bytes. The zero fill supplies the
  // terminator after the line feed.
  CHAR16 *Message = (CHAR16 *)AllocateZeroPool(TextLength * sizeof(CHAR16) + 2 * sizeof(CHAR16));
  if (Message == nullptr) {
    return Default;
  }
  for (UINTN Index = 0; Index < TextLength; Index++) {
    Message[Index] = (UINT8)Text[Index];
  }
  Message[TextLength] = '\n';
  return Message;
}

// Resetting both sizes makes the next ReserveIniBuffer allocate afresh.
VOID ReleaseIniBuffer(VOID) {
  FreePoolVar(&g_pbyIniBuffer);
  g_dwIniBufferSize = 0;
  g_dwIniBufferCapacity = 0;
}

// Prints a platform.ini message, or Default, on the console. Default must not be null, since its
// length is taken.
VOID ConsolePrintMessageString(const CHAR16 *Key, CHAR16 *Default) {
  CHAR16 *Text = GetMessageString(Key, Default);
  // A '%' in a platform.ini text stands for itself: it is doubled before the
  // text goes through the formatter, which still turns a line feed into CR LF.
  CHAR16 *Format = (CHAR16 *)AllocateZeroPool((2 * StrLen(Text) + 1) * sizeof(CHAR16));
  // Without the doubled copy, "%s" prints the text unchanged.
  if (Format == nullptr) {
    ConsolePrint(u"%s", Text);
  } else {
    CHAR16 *Out = Format;
    // The worst case is every character being '%', which needs 2n characters plus the terminator.
    // For example, "50%" becomes "50%%".
    for (const CHAR16 *In = Text; *In != 0; In++) {
      *Out++ = *In;
      if (*In == '%') {
        *Out++ = '%';
      }
    }
    // The format is built at run time, so the literal-checked front end cannot take it and the C
    // entry point is called directly.
    output_abi::ConsolePrint(Format);
    FreePoolVar(&Format);
  }
  // Only a string allocated by GetMessageString is freed; the caller's Default is left alone.
  if (Text != Default) {
    FreePoolVar(&Text);
  }
}

}  // extern "C"
