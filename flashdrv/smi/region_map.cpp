// The flash-descriptor region map (17h): the firmware lists the regions of
// the flash part as it is and of the new image (from the image's first 4 KB).
// An update restricted to some regions checks that they match in both and
// that the firmware grants access, then turns the selection into Reserved
// marks in the flash table; a standalone region image is placed at its
// region's offset in the new-image buffer.
#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image.h"

extern "C" {

BOOLEAN MeIgnPresent;
BOOLEAN RegionMapQueryOnly;
REGION_ENTRY CurrentRegionMap[REGION_MAP_SLOTS];
REGION_ENTRY NewRegionMap[REGION_MAP_SLOTS];

}  // extern "C"

namespace {

// A selectable region: its slot, its switch and the messages for a region
// missing from the current flash or from the new image.
struct REGION_CHECK {
  UINT8 Slot;
  UINT8 FUNCTIONAL_SWITCH::*Switch;
  const CHAR16 *CurrentMissing;
  const CHAR16 *NewMissing;
};

// In the order the selection is checked.
constexpr REGION_CHECK kRegionChecks[] = {
    {REGION_TYPE_BIOS, &FUNCTIONAL_SWITCH::Bios, u"FuncVorta_17h(): Current BIOS region not found. ",
     u"FuncVorta_17h(): New BIOS region not found. "},
    {REGION_TYPE_ME, &FUNCTIONAL_SWITCH::ME, u"FuncVorta_17h(): Current ME region not found. ",
     u"FuncVorta_17h(): New ME region not found. "},
    {REGION_TYPE_GBE, &FUNCTIONAL_SWITCH::GbE, u"FuncVorta_17h(): Current GbE region not found. ",
     u"FuncVorta_17h(): New GbE region not found. "},
    {REGION_TYPE_DESC, &FUNCTIONAL_SWITCH::DESC, u"FuncVorta_17h(): Current DESC region not found. ",
     u"FuncVorta_17h(): New DESC region not found. "},
    {REGION_TYPE_PLATFORM_DATA, &FUNCTIONAL_SWITCH::PlatformData,
     u"FuncVorta_17h(): Current Platform Data region not found. ",
     u"FuncVorta_17h(): New Platform Data region not found. "},
};

// Names in the console listing, padded to one column, by type.
constexpr const CHAR16 *kRegionListNames[] = {u"DESC          ", u"BIOS          ", u"ME            ",
                                              u"GbE           ", u"Platform Data "};

BOOLEAN AnyRegionSelected(const FUNCTIONAL_SWITCH &Switch) {
  for (const REGION_CHECK &Check : kRegionChecks) {
    if (Switch.*Check.Switch) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT32 SelectedRegions(const FUNCTIONAL_SWITCH &Switch) {
  UINT32 Count = 0;
  for (const REGION_CHECK &Check : kRegionChecks) {
    Count += Switch.*Check.Switch ? 1 : 0;
  }
  return Count;
}

BOOLEAN Found(const REGION_ENTRY &Region) { return Region.Offset != 0 || Region.Size != 0; }

// Sets Reserved = Value for every flash table entry whose start lies inside
// the region's range (Inside) or outside it.
VOID MarkRegion(const REGION_ENTRY &Region, UINT8 Value, BOOLEAN Inside) {
  UINT32 Start = RomBaseAddress + Region.Offset;
  UINT32 End = Start + Region.Size - 1;
  for (UINT32 Index = 0; Index < FlashTableCount; Index++) {
    UINT32 Address = FlashTable[Index].Address;
    BOOLEAN In = Region.Size != 0 && Address >= Start && Address <= End;
    if (In == Inside) {
      FlashTable[Index].Reserved = Value;
    }
  }
}

// One list of the 17h answer into Map: at most five entries, a type 0xFF
// ends it earlier, unknown types are skipped. An entry that reaches past the
// end of the ROM counts as not found. Returns whether a ME ign entry came.
BOOLEAN StoreRegionList(const UINT8 *List, REGION_ENTRY *Map, BOOLEAN Print) {
  BOOLEAN MeIgn = FALSE;
  for (UINT32 Index = 0; Index < VORTA_17H_LIST_ENTRIES; Index++) {
    REGION_LIST_ENTRY Entry;
    CopyMemory(&Entry, List + Index * sizeof(Entry), sizeof(Entry));
    if (Entry.Type == REGION_TYPE_END) {
      break;
    }
    UINT32 Slot;
    if (Entry.Type <= REGION_TYPE_PLATFORM_DATA) {
      Slot = Entry.Type;
    } else if (Entry.Type == REGION_TYPE_ME_IGN) {
      Slot = REGION_SLOT_ME_IGN;
      MeIgn = TRUE;
    } else {
      continue;
    }
    if (Print && Slot != REGION_SLOT_ME_IGN) {
      ConsolePrint(u"TYPE: %2d  DESP: %s Offset: %8x Size: %8x  Access: %x\n", (UINT32)Entry.Type,
                   kRegionListNames[Slot], Entry.Offset, Entry.Size, (UINT32)Entry.Access);
    }
    if ((UINT64)Entry.Offset + Entry.Size > RomSize) {
      LogPrint(LOG_LEVEL_DETAIL, u"FuncVorta_17h(): region type %x at %x size %x is outside the ROM, ignored.\n",
               (UINT32)Entry.Type, Entry.Offset, Entry.Size);
      SetMemory(&Map[Slot], sizeof(Map[Slot]), 0);
      continue;
    }
    Map[Slot].Offset = Entry.Offset;
    Map[Slot].Size = Entry.Size;
    Map[Slot].Access = Entry.Access;
  }
  return MeIgn;
}

// The selected regions against both maps; 1 when all of them may be written.
INT32 CheckSelectedRegions(const FUNCTIONAL_SWITCH &Switch) {
  for (const REGION_CHECK &Check : kRegionChecks) {
    if (!(Switch.*Check.Switch)) {
      continue;
    }
    const REGION_ENTRY &Current = CurrentRegionMap[Check.Slot];
    const REGION_ENTRY &New = NewRegionMap[Check.Slot];
    if (!Found(Current)) {
      LogPrint(LOG_LEVEL_DETAIL, u"%s\n", Check.CurrentMissing);
      return -4;
    }
    if (!Found(New)) {
      LogPrint(LOG_LEVEL_DETAIL, u"%s\n", Check.NewMissing);
      return -4;
    }
    if (Current.Offset != New.Offset || Current.Size != New.Size) {
      return -1;
    }
    if (Current.Access == 0) {
      return 0;
    }
    if (Check.Slot == REGION_TYPE_BIOS && New.Access == 0) {
      LogPrint(LOG_LEVEL_DETAIL, u"FuncVorta_17h(): New BIOS region do not have full access right.");
    }
  }
  return 1;
}

}  // namespace

extern "C" {

BOOLEAN Vorta_17h(UINT8 **Buffer) {
  TraceEnter(u"Vorta_17h");
  UINT8 *Output = (UINT8 *)AllocateFirmwareBuffer(VORTA_17H_BUFFER_BYTES, FIRMWARE_BUFFER_BELOW_4GB);
  UINT8 *Input = (UINT8 *)AllocateFirmwareBuffer(VORTA_17H_BUFFER_BYTES, FIRMWARE_BUFFER_BELOW_4GB);
  if (Output == nullptr || Input == nullptr) {
    FreeFirmwareBufferVar(&Output, VORTA_17H_BUFFER_BYTES);
    FreeFirmwareBufferVar(&Input, VORTA_17H_BUFFER_BYTES);
    TraceExit(u"Vorta_17h (allocte memory fail)\n");
    return FALSE;
  }
  // Without a new image (its buffer already released) the firmware sees
  // zeros: no descriptor, so no new regions.
  if (m_pbyNewBiosImage != nullptr) {
    CopyMemory(Input, m_pbyNewBiosImage, VORTA_17H_BUFFER_BYTES);
  }
  UINTN OutputAddress = 0;
  UINTN InputAddress = 0;
  UINT8 Status = VORTA_NO_ATTEMPT;
  if (VortaAddress32(Output, VORTA_17H_BUFFER_BYTES, &OutputAddress) &&
      VortaAddress32(Input, VORTA_17H_BUFFER_BYTES, &InputAddress)) {
    Status = VortaRetry(
        SmiRetryRuleA, [&] { return VORTA_STATUS(VortaStub17h(OutputAddress, InputAddress, VORTA_17H_BUFFER_BYTES)); });
  }
  FreeFirmwareBufferVar(&Input, VORTA_17H_BUFFER_BYTES);
  if (Status != VORTA_SUCCESS) {
    FreeFirmwareBufferVar(&Output, VORTA_17H_BUFFER_BYTES);
    TraceExit(u"Vorta_17h (VORTA fail)\n");
    return FALSE;
  }
  *Buffer = Output;
  TraceExit(u"Vorta_17h");
  return TRUE;
}

INT32 FuncVorta_17h(VOID) {
  TraceEnter(u"FuncVorta_17h");
  SetMemory(CurrentRegionMap, sizeof(CurrentRegionMap), 0);
  SetMemory(NewRegionMap, sizeof(NewRegionMap), 0);
  UINT8 *Output = nullptr;
  if (!Vorta_17h(&Output)) {
    TraceExit(u"FuncVorta_17h");
    return -1;
  }
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  BOOLEAN Query = Switch.QueryRegionMap != 0;
  if (Query) {
    LogPrint(LOG_LEVEL_DETAIL, u"FuncVorta_17h(): Current region MAP \n");
  }
  if (StoreRegionList(Output, CurrentRegionMap, Query)) {
    MeIgnPresent = TRUE;
  }
  if (Query || RegionMapQueryOnly) {
    FreeFirmwareBufferVar(&Output, VORTA_17H_BUFFER_BYTES);
    LogPrint(LOG_LEVEL_DETAIL, u"FuncVorta_17h(): just query\n");
    TraceExit(u"FuncVorta_17h");
    return 1;
  }
  StoreRegionList(Output + VORTA_17H_NEW_LIST_OFFSET, NewRegionMap, FALSE);
  FreeFirmwareBufferVar(&Output, VORTA_17H_BUFFER_BYTES);

  INT32 Result = CheckSelectedRegions(Switch);
  if (Result == 1 && AnyRegionSelected(Switch)) {
    ReplanFlashTableForRegions();
  }
  TraceExit(u"FuncVorta_17h");
  return Result;
}

VOID SetAloneFlashTableForRegionsMap(VOID) {
  TraceEnter(u"SetAloneFlashTableForRegionsMap");
  for (UINT32 Index = 0; Index < FlashTableCount; Index++) {
    FlashTable[Index].Reserved = 1;
  }
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  // Same order as the checks: BIOS, ME, GbE, DESC, Platform Data.
  for (const REGION_CHECK &Check : kRegionChecks) {
    if (!(Switch.*Check.Switch) || CurrentRegionMap[Check.Slot].Size == 0) {
      continue;
    }
    // A standalone ME image goes to the ME ignition range when there is one.
    UINT8 Slot = Check.Slot == REGION_TYPE_ME && MeIgnPresent ? REGION_SLOT_ME_IGN : Check.Slot;
    MarkRegion(CurrentRegionMap[Slot], 0, TRUE);
  }
  TraceExit(u"SetAloneFlashTableForRegionsMap");
}

VOID ReplanFlashTableForRegions(VOID) {
  TraceEnter(u"ReplanFlashTableForRegions");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  const REGION_ENTRY &Bios = CurrentRegionMap[REGION_TYPE_BIOS];
  MarkRegion(Bios, 1, FALSE);
  if (!Switch.Bios && Bios.Size != 0) {
    MarkRegion(Bios, 1, TRUE);
  }
  for (const REGION_CHECK &Check : kRegionChecks) {
    if (Check.Slot == REGION_TYPE_BIOS || !(Switch.*Check.Switch) || CurrentRegionMap[Check.Slot].Size == 0) {
      continue;
    }
    MarkRegion(CurrentRegionMap[Check.Slot], 0, TRUE);
  }
  TraceExit(u"ReplanFlashTableForRegions");
}

INT32 AloneFlashRegionMap(UINT32 RomSize, UINT32 ImageSize) {
  TraceEnter(u"AloneFlashRegionMap");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  UINT32 DataOffset = 0;
  UINT32 Size = ImageSize;
  if (InputImage == nullptr) {
    TraceExit(u"AloneFlashRegionMap (no image)");
    return -1;
  }
  if (!LocateImageData(InputImage, ImageSize, &DataOffset, &Size)) {
    TraceExit(SecureImage ? u"AloneFlashRegionMap (GetSecureImage fail)"
                          : u"AloneFlashRegionMap (ParseRbuHeader fail)");
    return -1;
  }
  // The parsers bound their answers by the image; checked again here since
  // every copy below relies on it.
  if (DataOffset > ImageSize || Size > ImageSize - DataOffset) {
    TraceExit(u"AloneFlashRegionMap (data outside the image)");
    return -1;
  }
  if (Size >= RomSize) {
    TraceExit(u"AloneFlashRegionMap");
    return 1;
  }
  if (Size == 0) {
    TraceExit(u"AloneFlashRegionMap (empty image)");
    return -1;
  }

  RegionMapQueryOnly = TRUE;
  INT32 Result = FuncVorta_17h();
  LogPrint(LOG_LEVEL_DETAIL, u"AloneFlashRegionMap (FuncVorta_17h return : %d)\n", Result);
  if (Result != 1) {
    FuncVorta_16h(TRUE, 0);
    TraceExit(u"AloneFlashRegionMap");
    return -1;
  }

  const REGION_ENTRY *Map = CurrentRegionMap;
  UINT32 BiosSize = Map[REGION_TYPE_BIOS].Size;
  // An EC image in front of a BIOS region image: it goes to the EC buffer,
  // which bounds it.
  if (Switch.Bios && (Switch.UpdateEcWithBiosAndPercentage || Switch.UpdateEcWithBios) && Size > BiosSize) {
    if (!SplitEcImage(InputImage, BiosSize, &DataOffset, &Size)) {
      LogPrint(LOG_LEVEL_DETAIL, u"AloneFlashRegionMap: EC image of %x bytes does not fit the EC buffer\n",
               Size - BiosSize);
      TraceExit(u"AloneFlashRegionMap (EC image too large)");
      return -1;
    }
  }

  BOOLEAN BiosMatch = Switch.Bios && Size == BiosSize;
  BOOLEAN GbeMatch = Switch.GbE && Size == Map[REGION_TYPE_GBE].Size;
  BOOLEAN MeMatch = Switch.ME && Size <= Map[REGION_TYPE_ME].Size && !MeIgnPresent;
  BOOLEAN MeIgnMatch = Switch.ME && Size == Map[REGION_SLOT_ME_IGN].Size && MeIgnPresent;
  BOOLEAN DescMatch = Switch.DESC && Size == Map[REGION_TYPE_DESC].Size;
  BOOLEAN PdMatch = Switch.PlatformData && Size == Map[REGION_TYPE_PLATFORM_DATA].Size;
  LogPrint(LOG_LEVEL_DETAIL, u"BIOS region match : %d\n", (UINT32)BiosMatch);
  LogPrint(LOG_LEVEL_DETAIL, u"GbE region match : %d\n", (UINT32)GbeMatch);
  LogPrint(LOG_LEVEL_DETAIL, u"ME region match : %d\n", (UINT32)MeMatch);
  LogPrint(LOG_LEVEL_DETAIL, u"ME ign region match : %d\n", (UINT32)MeIgnMatch);
  LogPrint(LOG_LEVEL_DETAIL, u"DESC region match : %d\n", (UINT32)DescMatch);
  LogPrint(LOG_LEVEL_DETAIL, u"PD region match : %d\n", (UINT32)PdMatch);
  if (!(BiosMatch || GbeMatch || MeMatch || MeIgnMatch || DescMatch || PdMatch)) {
    TraceExit(u"AloneFlashRegionMap (region not match)");
    return -1;
  }
  // A region image holds one region: with several selected, the others
  // would be written from whatever the buffer holds around it.
  if (SelectedRegions(Switch) > 1) {
    TraceExit(u"AloneFlashRegionMap (more than one region selected)");
    return -1;
  }

  LogPrint(LOG_LEVEL_DETAIL, u"2\n");
  UINT32 RegionStart;
  if (Switch.Bios) {
    RegionStart = Map[REGION_TYPE_BIOS].Offset;
  } else if (Switch.GbE) {
    RegionStart = Map[REGION_TYPE_GBE].Offset;
  } else if (Switch.ME) {
    RegionStart = MeIgnPresent ? Map[REGION_SLOT_ME_IGN].Offset : Map[REGION_TYPE_ME].Offset;
  } else if (Switch.DESC) {
    RegionStart = Map[REGION_TYPE_DESC].Offset;
  } else {
    RegionStart = Map[REGION_TYPE_PLATFORM_DATA].Offset;
  }
  LogPrint(LOG_LEVEL_DETAIL, u" Region Start Offset - %x\n", RegionStart);
  LogPrint(LOG_LEVEL_DETAIL, u" Input Image Size - %x\n", Size);
  LogPrint(LOG_LEVEL_DETAIL, u" Buffer Offset - %x\n", DataOffset);
  if (!CopyToNewBiosImage(RegionStart, InputImage + DataOffset, Size)) {
    TraceExit(u"AloneFlashRegionMap (region outside the image buffer)");
    return -1;
  }

  SetAloneFlashTableForRegionsMap();
  MarkReservedBlock();
  TraceExit(u"AloneFlashRegionMap");
  return 0;
}

}  // extern "C"
