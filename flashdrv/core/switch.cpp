// Defaults, versioned copy and dump of the settings record.
#include "flashdrv/core/switch.h"

#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"

extern "C" {

// The settings record the driver works from: filled with defaults by InitialFunctionalSwitch and
// exchanged with a caller's record by CopyFunctionalSwitch.
FUNCTIONAL_SWITCH g_sFunctionalSwitch;
// Set by InitialFunctionalSwitch and by DisableAllCheck. Once set, a non-forced
// InitialFunctionalSwitch returns at once and DumpFunctionalSwitch prints the record.
BOOLEAN FunctionalSwitchInitialized;
// Given defaults only on the first initialisation; a forced one leaves whatever was stored here
// since.
PLATFORM_INFO_FLAGS PlatformInfoFlags;

}  // extern "C"

namespace {

constexpr UINT16 kDefaultVendorId = 0x1656;
constexpr UINT16 kDefaultVortaVersion = 0x1808;

// Byte ranges of the record that a copy exchanges, by the lowest record
// version both sides must have.
struct COPY_RANGE {
  // The range is copied only when the StructVersion of both records is at least this.
  UINT32 MinVersion;
  UINTN Offset;
  UINTN Length;
};

// Length runs from the first byte of First to the last byte of Last, so every field declared
// between them is included. Example: First at offset 4 and a 2-byte Last at offset 10 give Offset
// 4 and Length 10 + 2 - 4 = 8.
#define FIELD_RANGE(Version, First, Last)                                                                        \
  {                                                                                                              \
    Version, offsetof(FUNCTIONAL_SWITCH, First),                                                                 \
        offsetof(FUNCTIONAL_SWITCH, Last) + sizeof(FUNCTIONAL_SWITCH::Last) - offsetof(FUNCTIONAL_SWITCH, First) \
  }

// Nothing outside these four ranges is copied, which leaves out the driver-owned span between the
// two group 3 ranges. Because the first two ranges touch, a pair of version 2 records exchanges
// one unbroken span.
constexpr COPY_RANGE kCopyRanges[] = {
    FIELD_RANGE(1, Confirm, SkipSecureBootProtectionCheck),
    FIELD_RANGE(2, MultiModelName, UpdateEc),
    FIELD_RANGE(3, DebugLog, LogFileName),
    FIELD_RANGE(3, EnableMultiFd, UpdateOEMME),
};

// Group 2 ends where group 3 begins; AllowAlp up to EnableVersionFormat is
// owned by the driver and lies between the two group 3 ranges.
static_assert(offsetof(FUNCTIONAL_SWITCH, MultiModelName) ==
              offsetof(FUNCTIONAL_SWITCH, SkipSecureBootProtectionCheck) + 1);
static_assert(offsetof(FUNCTIONAL_SWITCH, DebugLog) == offsetof(FUNCTIONAL_SWITCH, UpdateEc) + 1);
// Any field inserted after EnableVersionFormat would break this assertion instead of falling
// outside both group 3 ranges unnoticed.
static_assert(offsetof(FUNCTIONAL_SWITCH, EnableMultiFd) == offsetof(FUNCTIONAL_SWITCH, EnableVersionFormat) + 1);

// Characters of a name field and of its terminated copy.
#define NAME_CHARS(Field) (sizeof(Field) / sizeof(CHAR16))

// A name field of the record, terminated at the field's end: the caller may
// fill a name up to its last character without a terminator.
const CHAR16 *NameText(const VOID *Field, UINTN Chars, CHAR16 *Text) {
  // Text must hold Chars + 1 characters. Copying bytes through CopyMemory also lets the field lie
  // at an unaligned offset of the record.
  CopyMemory(Text, Field, Chars * sizeof(CHAR16));
  Text[Chars] = 0;
  return Text;
}

}  // namespace

extern "C" VOID InitialFunctionalSwitch(BOOLEAN Force) {
  TraceEnter(u"InitialFunctionalSwitch");
  // Without Force a second call keeps the current settings, including changes made after the first
  // call and those of DisableAllCheck.
  if (FunctionalSwitchInitialized && !Force) {
    TraceExit(u"InitialFunctionalSwitch (Already initialed)");
    return;
  }

  FUNCTIONAL_SWITCH *S = &g_sFunctionalSwitch;
  // Zeroing first makes every setting not named below default to 0, the name fields included.
  SetMemory(S, sizeof(*S), 0);
  // This is the version CopyFunctionalSwitch compares with each range's MinVersion.
  S->StructVersion = FUNCTIONAL_SWITCH_VERSION;
  S->CheckModelName = 1;
  S->CheckVersion = 1;
  S->ShowModelName = 1;
  S->ShowVersion = 1;
  S->AllowSameVersionUpdate = 1;
  S->CheckAC = 1;
  S->SMIErrorRetryCount = 5;
  S->SMIErrorRetryDelay = 100;
  S->VerifyErrorRetryCount = 3;
  S->CompareBeforeWrite = 1;
  S->Reboot = 1;
  S->VendorID = kDefaultVendorId;
  S->VORTAVersion = kDefaultVortaVersion;
  S->VerifyAfterWrite = 1;

  // A forced re-initialisation keeps the policy the platform reported.
  if (!FunctionalSwitchInitialized) {
    PLATFORM_INFO_FLAGS *P = &PlatformInfoFlags;
    P->Version = PLATFORM_INFO_FLAGS_VERSION;
    P->ModelNameCheck = 1;
    P->ModelVersionCheck = 1;
    P->ShowName = 1;
    P->ShowVersion = 1;
    P->AllowSameVersion = 1;
    P->AllowCompare = 1;
    P->VerifyChecksum = 1;
    P->AllowAlp = 0;
  }

  FunctionalSwitchInitialized = TRUE;
  TraceExit(u"InitialFunctionalSwitch");
}

extern "C" VOID CopyFunctionalSwitch(FUNCTIONAL_SWITCH *Dst, const FUNCTIONAL_SWITCH *Src) {
  TraceEnter(u"CopyFunctionalSwitch");
  for (const COPY_RANGE &Range : kCopyRanges) {
    // Example: Dst of version 3 and Src of version 2 exchange the first two ranges, while both
    // group 3 ranges keep Dst's values. Dst's own StructVersion is not changed.
    if (Dst->StructVersion >= Range.MinVersion && Src->StructVersion >= Range.MinVersion) {
      CopyMemory((UINT8 *)Dst + Range.Offset, (const UINT8 *)Src + Range.Offset, Range.Length);
    }
  }
  TraceExit(u"CopyFunctionalSwitch");
}

// Only these six fields of the global record change; every other setting keeps its current value.
extern "C" VOID DisableAllCheck(VOID) {
  TraceEnter(u"DisableAllCheck");
  g_sFunctionalSwitch.Confirm = 0;
  g_sFunctionalSwitch.VerifyChecksum = 0;
  g_sFunctionalSwitch.SkipModelCheck = 0;
  g_sFunctionalSwitch.CheckModelName = 0;
  g_sFunctionalSwitch.CheckVersion = 0;
  g_sFunctionalSwitch.AllowSameVersionUpdate = 1;
  // Marks the record initialised, so a later non-forced InitialFunctionalSwitch keeps these values
  // instead of loading defaults.
  FunctionalSwitchInitialized = TRUE;
  TraceExit(u"DisableAllCheck");
}

extern "C" VOID DumpFunctionalSwitch(VOID) {
  // Only an initialised record is printed; otherwise a single line goes to the console.
  if (!FunctionalSwitchInitialized) {
    ConsolePrint(u"Functional switch not initialed\r\n");
    return;
  }
  const FUNCTIONAL_SWITCH *S = &g_sFunctionalSwitch;
  const UINT8 L = LOG_LEVEL_DETAIL;
  // Each buffer is one character longer than its field, because a field filled to its end has no
  // terminator of its own.
  CHAR16 LogFileName[NAME_CHARS(S->LogFileName) + 1];
  CHAR16 MFDFileBios[NAME_CHARS(S->MFDFileBios) + 1];
  CHAR16 MFDFileMe[NAME_CHARS(S->MFDFileMe) + 1];
  CHAR16 MFDFileIni[NAME_CHARS(S->MFDFileIni) + 1];
  LogPrint(L, u"\r\n========== Functional Switch Settings Start ==========\r\n");
  LogPrint(L, u"\r\n[Version]\r\n");
  LogPrint(L, u" StructVersion = %d\r\n", S->StructVersion);
  LogPrint(L, u"\r\n[General]\r\n");
  LogPrint(L,
           u" Confirm = %d\r\n VerifyChecksum = %d\r\n DisableSecureCapsuleFlash = %d\r\n VendorID = 0x%04x\r\n "
           u"VORTAVersion = 0x%04x\r\n",
           (UINT32)S->Confirm, (UINT32)S->VerifyChecksum, (UINT32)S->DisableSecureCapsuleFlash, (UINT32)S->VendorID,
           (UINT32)S->VORTAVersion);
  LogPrint(L, u"\r\n[Model Name and Version]\r\n");
  LogPrint(L,
           u" SkipModelCheck = %d\r\n CheckModelName = %d\r\n CheckVersion = %d\r\n ShowModelName = %d\r\n ShowVersion "
           u"= %d\r\n AllowSameVersionUpdate = %d\r\n MultiModelName = %d\r\n VersionCheckByBios = %d\r\n "
           u"EnableVersionFormat = %d\r\n ",
           (UINT32)S->SkipModelCheck, (UINT32)S->CheckModelName, (UINT32)S->CheckVersion, (UINT32)S->ShowModelName,
           (UINT32)S->ShowVersion, (UINT32)S->AllowSameVersionUpdate, (UINT32)S->MultiModelName,
           (UINT32)S->VersionCheckByBios, (UINT32)S->EnableVersionFormat);
  LogPrint(L, u"\r\n[Query Map]\r\n");
  LogPrint(L, u" QueryProtectMap = %d\r\n QueryRegionMap = %d\r\n", (UINT32)S->QueryProtectMap,
           (UINT32)S->QueryRegionMap);
  LogPrint(L, u"\r\n[AC DC]\r\n");
  LogPrint(L, u" CheckAC = %d\r\n CheckDC = %d\r\n", (UINT32)S->CheckAC, (UINT32)S->CheckDC);
  LogPrint(L, u"\r\n[Retry Settings]\r\n");
  LogPrint(L, u" SMIErrorRetryCount = %d\r\n SMIErrorRetryDelay = %d\r\n VerifyErrorRetryCount = %d\r\n",
           (UINT32)S->SMIErrorRetryCount, S->SMIErrorRetryDelay, S->VerifyErrorRetryCount);
  LogPrint(L, u"\r\n[Force Flash Protect Area]\r\n");
  LogPrint(L, u" FlashAll = %d\r\n", (UINT32)S->FlashAll);
  // Each entry is one byte wide, so sizeof gives the entry count; only non-zero entries are
  // listed, with their index in hex.
  for (UINT32 Type = 0; Type < sizeof(S->FlashType); Type++) {
    if (S->FlashType[Type] != 0) {
      LogPrint(L, u" FlashType[%02x] = %d\r\n", Type, (UINT32)S->FlashType[Type]);
    }
  }
  LogPrint(L, u"AllowAlp = %d\r\n", (UINT32)S->AllowAlp);
  LogPrint(L, u"\r\n[Flash Region]\r\n");
  LogPrint(L, u" Bios = %d\r\n GbE = %d\r\n ME = %d\r\n PlatformData = %d\r\n DESC = %d\r\n", (UINT32)S->Bios,
           (UINT32)S->GbE, (UINT32)S->ME, (UINT32)S->PlatformData, (UINT32)S->DESC);
  LogPrint(L, u"\r\n[Flash Option]\r\n");
  LogPrint(L, u" CompareBeforeWrite = %d\r\n FlashDevice = %d\r\n VerifyAfterWrite = %d\r\n",
           (UINT32)S->CompareBeforeWrite, (UINT32)S->FlashDevice, (UINT32)S->VerifyAfterWrite);
  LogPrint(L, u"\r\n[Partial Flash]\r\n");
  LogPrint(L,
           u" FlashProtectArea = %d\r\n FlashAreaType = %d\r\n UpdateFSA = %d\r\n UpdateOffset = %d\r\n UpdateSize = "
           u"%d\r\n UpdateAddress = %d\r\n",
           (UINT32)S->FlashProtectArea, S->FlashAreaType, (UINT32)S->UpdateFSA, S->UpdateOffset, S->UpdateSize,
           S->UpdateAddress);
  LogPrint(L, u"\r\n[EC]\r\n");
  LogPrint(L,
           u" UpdateEcWithBiosAndPercentage = %d\r\n UpdateEcWithPercentage = %d\r\n UpdateEcWithBios = %d\r\n "
           u"UpdateEc = %d\r\n",
           (UINT32)S->UpdateEcWithBiosAndPercentage, (UINT32)S->UpdateEcWithPercentage, (UINT32)S->UpdateEcWithBios,
           (UINT32)S->UpdateEc);
  LogPrint(L, u"\r\n[Final Action]\r\n");
  LogPrint(L, u" Reboot = %d\r\n Shutdown = %d\r\n ClearCMOS = %d\r\n", (UINT32)S->Reboot, (UINT32)S->Shutdown,
           (UINT32)S->ClearCMOS);
  LogPrint(L, u"\r\n[Secure Flash Action Override]\r\n");
  LogPrint(L, u" OverrideReboot = %d\r\n OverrideShutdown = %d\r\n OverrideS3 = %d\r\n OverrideDoNothing = %d\r\n",
           (UINT32)S->OverrideReboot, (UINT32)S->OverrideShutdown, (UINT32)S->OverrideS3, (UINT32)S->OverrideDoNothing);
  LogPrint(L, u"\r\n[Factory Copy]\r\n");
  LogPrint(L, u" RestoreFactoryCopy = %d\r\n", (UINT32)S->RestoreFactoryCopy);
  LogPrint(L, u"\r\n[Security Flash Factory Update]\r\n");
  LogPrint(L, u" UpdateFactoryCopy = %d\r\n UpdateNvStorage = %d\r\n", (UINT32)S->UpdateFactoryCopy,
           (UINT32)S->UpdateNvStorage);
  LogPrint(L, u"\r\n[Engineering Error Disable Switch]\r\n");
  LogPrint(L, u" SkipSecureBootProtectionCheck = %d\r\n", (UINT32)S->SkipSecureBootProtectionCheck);
  LogPrint(L, u"\r\n[Debug Log]\r\n");
  LogPrint(L, u" DebugLog = %d\r\n DebugLevel = %d\r\n LogFileName = %s\r\n", (UINT32)S->DebugLog,
           (UINT32)S->DebugLevel, NameText(S->LogFileName, NAME_CHARS(S->LogFileName), LogFileName));
  LogPrint(L, u"\r\n[Multi FD]\r\n");
  LogPrint(L, u" EnableMultiFd = %d\r\n MFDFileBios = %s\r\n MFDFileMe = %s\r\n MFDFileIni = %s\r\n",
           (UINT32)S->EnableMultiFd, NameText(S->MFDFileBios, NAME_CHARS(S->MFDFileBios), MFDFileBios),
           NameText(S->MFDFileMe, NAME_CHARS(S->MFDFileMe), MFDFileMe),
           NameText(S->MFDFileIni, NAME_CHARS(S->MFDFileIni), MFDFileIni));
  LogPrint(L, u"\r\n[UpdateOEMME]\r\n");
  LogPrint(L, u" Enable = %d\r\n", (UINT32)S->UpdateOEMME);
  LogPrint(L, u"\r\n=========== Functional Switch Settings End ===========\r\n");
}
