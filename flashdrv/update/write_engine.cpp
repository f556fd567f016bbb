// The write engines: block by block through the firmware's block write, or
// signed blocks handed to the platform's PFAT service; and the CRC check of
// RBU containers that comes before either.
#include "flashdrv/update/write_engine.h"

#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/update/image.h"
#include "flashdrv/update/image_check.h"

namespace {

// PFAT layout: offsets from the first byte of each marker.
constexpr UINTN kPfatMarkerBytes = 8;
constexpr UINT32 kPfatBlockCountField = 0x0C;
constexpr UINT32 kPfatRecordSizeField = 0x10;
constexpr UINT32 kPfatDataSizeField = 0x14;
constexpr UINT32 kPfatCertificateSizeField = 0x10;
constexpr UINT32 kPfatChecksumField = 0x14;
constexpr UINT32 kPfatListOffset = 0x20;
// The block number travels in one byte (CH of 42h).
constexpr UINT64 kPfatMaxBlocks = 256;

constexpr UINT32 kRbuSignature = 0x55425224;  // "$RBU"
constexpr UINT32 kRbuHeaderLengthOffset = 4;

constexpr UINT64 kFourGb = 0x100000000ull;
constexpr UINTN kTraceNameChars = 64;

inline UINT32 Read32(const UINT8 *At) {
  UINT32 Value;
  CopyMemory(&Value, At, sizeof(Value));
  return Value;
}

VOID ReportProgress(UINT64 Done, UINT64 Total) {
  if (ProgressCallback != nullptr && Total != 0) {
    ProgressCallback((UINTN)(Done * 100 / Total));
  }
}

BOOLEAN FindMarker(const UINT8 *Image, UINT32 Size, const CHAR8 *Stored, UINT32 *Offset) {
  CHAR8 Marker[kPfatMarkerBytes + 1];
  BuildSignature(Marker, sizeof(Marker), Stored);
  return FindPattern(Image, Size, (const UINT8 *)Marker, kPfatMarkerBytes, Offset);
}

// The lengths of a PFAT image, each checked against the image before use.
struct PFAT_LAYOUT {
  UINT32 Blocks;           // N
  UINT32 RecordSize;       // C
  UINT32 DataSize;         // D
  UINT32 CertificateSize;  // B
};

// Every length the image announces must describe areas inside it: the N
// header records and N certificates behind their markers, the N data blocks
// in the BIOS data in front of the header, and blocks that fit the part
// behind the BIOS region's start. A block without its header record, data or
// certificate cannot be a signed block.
BOOLEAN ReadPfatLayout(const UINT8 *Image, UINT32 Size, UINT32 HeaderOffset, UINT32 CertificateOffset,
                       PFAT_LAYOUT *Layout) {
  if (Image == nullptr || (UINT64)HeaderOffset + kPfatListOffset > Size ||
      (UINT64)CertificateOffset + kPfatListOffset > Size) {
    return FALSE;
  }
  Layout->Blocks = Read32(Image + HeaderOffset + kPfatBlockCountField);
  Layout->RecordSize = Read32(Image + HeaderOffset + kPfatRecordSizeField);
  Layout->DataSize = Read32(Image + HeaderOffset + kPfatDataSizeField);
  Layout->CertificateSize = Read32(Image + CertificateOffset + kPfatCertificateSizeField);
  UINT64 Blocks = Layout->Blocks;
  if (Blocks == 0 || Blocks > kPfatMaxBlocks || Layout->RecordSize == 0 || Layout->DataSize == 0 ||
      Layout->CertificateSize == 0) {
    return FALSE;
  }
  UINT64 Request = (UINT64)Layout->RecordSize + Layout->DataSize + Layout->CertificateSize;
  UINT32 BiosOffset = CurrentRegionMap[REGION_TYPE_BIOS].Offset;
  return (UINT64)HeaderOffset + kPfatListOffset + Blocks * Layout->RecordSize <= Size &&
         (UINT64)CertificateOffset + kPfatListOffset + Blocks * Layout->CertificateSize <= Size &&
         Blocks * Layout->DataSize <= HeaderOffset && Request <= 0xFFFFFFFFull && BiosOffset <= RomSize &&
         Blocks * Layout->DataSize <= (UINT64)RomSize - BiosOffset;
}

// One block through the PFAT service: announce the request size (41h type
// 0x58), send the request (42h), then ask for the service's error word (41h
// type 0x5A).
UINT64 SendPfatBlock(UINT32 Index, UINT8 Flag, const UINT8 *Request, UINT32 RequestSize, UINT64 *ErrorWord) {
  LogPrint(LOG_LEVEL_DETAIL, u"%3d block updating ( 0x%02x )\n", Index, (UINT32)Flag);
  if (!FuncVorta_41h(EXTRA_DATA_TYPE_WRITE, VORTA_SIZE_CODE_INVALID, RequestSize, nullptr)) {
    return PFAT_RESULT_INTERFACE_ERROR;
  }
  if (!Vorta_42h(Flag, Request, RequestSize, (UINT8)Index)) {
    return PFAT_RESULT_WRITE_ERROR;
  }
  UINT64 Word = 0;
  if (!FuncVorta_41h(EXTRA_DATA_TYPE_STATUS, VORTA_SIZE_CODE_INVALID, 0, &Word)) {
    return PFAT_RESULT_EXTRA_DATA_ERROR;
  }
  if (ErrorWord != nullptr) {
    *ErrorWord = Word;
  }
  return Word != 0 ? PFAT_RESULT_UPDATE_FAILED : 0;
}

VOID PrintPfatProgress(UINT64 Percent) {
  ConsolePrint(u"\r                           PFAT updating    %3ld %% ", Percent);
}

}  // namespace

extern "C" {

BOOLEAN RunNormalFlash(const UINT8 *Image) {
  TraceEnter(u"RunNormalFlash");
  ReportProgress(0, 1);
  // Every block's compare and verify reads go through one kept buffer.
  HoldBlockReadBuffer(TRUE);
  BOOLEAN Written = g_sFunctionalSwitch.UpdateFSA == 1 ? UpdateProcFsa(Image + g_sFunctionalSwitch.UpdateOffset)
                                                       : UpdateProcEntire(m_pbyNewBiosImage);
  HoldBlockReadBuffer(FALSE);
  if (!Written) {
    TraceExit(u"RunNormalFlash (Update fail)");
    return FALSE;
  }
  ReportProgress(1, 1);
  TraceExit(u"RunNormalFlash");
  return TRUE;
}

BOOLEAN UpdateProcEntire(const UINT8 *Image) {
  TraceEnter(u"UpdateProcEntire");
  // The image is ROM-sized and lives in the new-image buffer; a ROM larger
  // than that buffer would be written from memory past its end.
  if (Image == nullptr || RomSize > NEW_BIOS_IMAGE_BYTES || FlashTableCount > FLASH_TABLE_MAX_ENTRIES) {
    TraceExit(u"UpdateProcEntire (ROM larger than the image)");
    return FALSE;
  }
  FLASH_TABLE_ENTRY *Table = GetFlashTable();
  if (Table == nullptr) {
    TraceExit(u"UpdateProcEntire (Allocate memory failed)");
    return FALSE;
  }
  UINT64 Offset = 0;
  for (UINT32 Index = 0; Index < FlashTableCount && Offset < RomSize; Index++) {
    const FLASH_TABLE_ENTRY &Entry = Table[Index];
    UINT64 Next = Offset + Entry.Size;
    if (Entry.Reserved != 1) {
      if (Next > RomSize) {
        FreePoolVar(&Table);
        TraceExit(u"UpdateProcEntire (Block beyond the ROM)");
        return FALSE;
      }
      if (!FuncVorta_15h(Entry.Address, Image + Offset, Entry.Size)) {
        FreePoolVar(&Table);
        TraceExit(u"UpdateProcEntire (Write fail)");
        return FALSE;
      }
      ReportProgress(Next, RomSize);
    }
    Offset = Next;
  }
  FreePoolVar(&Table);
  TraceExit(u"UpdateProcEntire");
  return TRUE;
}

BOOLEAN UpdateProcFsa(const UINT8 *Source) {
  TraceEnter(u"UpdateProcFsa");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  UINT32 Unit = FlashUnitSize;
  UINT32 Total = Switch.UpdateSize;
  // Only whole units are written: a size that is not a multiple would take
  // the tail of the last unit from beyond the update range.
  if (Unit == 0 || Total % Unit != 0 || (UINT64)Switch.UpdateAddress + Total > kFourGb) {
    TraceExit(u"UpdateProcFsa (Update size is not the multiple of the unit)");
    return FALSE;
  }
  // The source is the caller's image, which may lie anywhere (pool is above
  // 4 GB); the firmware takes a 32-bit address, so every unit goes through a
  // buffer of the driver's own below 4 GB.
  UINT8 *Unit32 = Total != 0 ? (UINT8 *)AllocateFirmwareBuffer(Unit, FIRMWARE_BUFFER_BELOW_4GB) : nullptr;
  if (Total != 0 && Unit32 == nullptr) {
    TraceExit(u"UpdateProcFsa (Allocate memory failed)");
    return FALSE;
  }
  BOOLEAN Written = TRUE;
  for (UINT64 Done = 0; Done < Total; Done += Unit) {
    CopyMemory(Unit32, Source + Done, Unit);
    if (!FuncVorta_15h(Switch.UpdateAddress + (UINT32)Done, Unit32, Unit)) {
      Written = FALSE;
      break;
    }
    ReportProgress(Done + Unit, Total);
  }
  FreeFirmwareBufferVar(&Unit32, Unit);
  TraceExit(Written ? u"UpdateProcFsa" : u"UpdateProcFsa (Write fail)");
  return Written;
}

INT32 IsPfatImage(UINT8 *Image, UINT32 Size, UINT32 *HeaderOffset, UINT32 *CertificateOffset, BOOLEAN *ChecksumValid) {
  return IsPfatImageCopying(Image, Size, nullptr, 0, nullptr, HeaderOffset, CertificateOffset, ChecksumValid);
}

INT32 IsPfatImageCopying(UINT8 *Image, UINT32 Size, UINT8 *Copy, UINT32 CopyBytes, UINT32 *CopySum,
                         UINT32 *HeaderOffset, UINT32 *CertificateOffset, BOOLEAN *ChecksumValid) {
  TraceEnter(u"IsPfatImage");
  *HeaderOffset = 0;
  *CertificateOffset = 0;
  *ChecksumValid = FALSE;
  if (Copy == nullptr || Image == nullptr) {
    CopyBytes = 0;
  }
  if (CopyBytes > Size) {
    CopyBytes = Size;
  }
  // The header search reads the copy while it is made, then whatever of
  // the image lies behind it; the copy's sum is the front part of the
  // image's sum.
  CHAR8 Marker[kPfatMarkerBytes + 1];
  BuildSignature(Marker, sizeof(Marker), "#PFATHDR");
  UINT32 Header = 0;
  UINT32 FrontSum = 0;
  BOOLEAN Found = FALSE;
  if (CopyBytes != 0) {
    Found = CopyImageFindPattern(Copy, Image, CopyBytes, (const UINT8 *)Marker, kPfatMarkerBytes, &Header, &FrontSum);
  }
  if (CopySum != nullptr) {
    *CopySum = FrontSum;
  }
  if (!Found && Image != nullptr) {
    // Starts from CopyBytes - 7 on have not been looked at.
    UINT32 From = CopyBytes > kPfatMarkerBytes - 1 ? CopyBytes - (UINT32)(kPfatMarkerBytes - 1) : 0;
    Found = FindMarker(Image + From, Size - From, "#PFATHDR", &Header);
    Header += Found ? From : 0;
  }
  if (!Found) {
    TraceExit(u"IsPfatImage (Not PFAT image)");
    return 0;
  }
  *HeaderOffset = Header;
  UINT32 Certificate = 0;
  if (!FindMarker(Image, Size, "#PFATCER", &Certificate)) {
    TraceExit(u"IsPfatImage (No certificate)");
    return -1;
  }
  *CertificateOffset = Certificate;
  // The sum of every byte, the stored checksum counted as zero; an image too
  // short to hold the checksum field cannot be valid.
  UINT32 Stored = 0;
  UINT32 Sum = FrontSum + ImageByteSum32(Image + CopyBytes, Size - CopyBytes);
  if ((UINT64)Certificate + kPfatChecksumField + sizeof(UINT32) <= Size) {
    const UINT8 *Field = Image + Certificate + kPfatChecksumField;
    Stored = Read32(Field);
    Sum -= (UINT32)Field[0] + Field[1] + Field[2] + Field[3];
    *ChecksumValid = Stored == Sum;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"bValid - %d\r\nChecksum  - 0x%lx\nCalculate - 0x%lx\n", (UINT32)*ChecksumValid,
           (UINT64)Stored, (UINT64)Sum);
  TraceExit(u"IsPfatImage");
  return 1;
}

FLASH_TABLE_ENTRY *GetPfatBlockTbl(UINT32 BlockCount, UINT32 BlockSize) {
  TraceEnter(u"GetPfatBlockTbl");
  UINT32 BiosOffset = CurrentRegionMap[REGION_TYPE_BIOS].Offset;
  UINT64 Start = (UINT64)RomBaseAddress + BiosOffset;
  // Every block lies inside the part, below 4 GB.
  if (BlockCount == 0 || Start + (UINT64)BlockCount * BlockSize > kFourGb ||
      FlashTableCount > FLASH_TABLE_MAX_ENTRIES) {
    TraceExit(u"GetPfatBlockTbl (Blocks beyond the ROM)");
    return nullptr;
  }
  FLASH_TABLE_ENTRY *Table = (FLASH_TABLE_ENTRY *)AllocateZeroPool((UINTN)BlockCount * sizeof(FLASH_TABLE_ENTRY));
  if (Table == nullptr) {
    TraceExit(u"GetPfatBlockTbl (Allocate memory failed)");
    return nullptr;
  }
  UINT32 First = 0;
  while (First < FlashTableCount && FlashTable[First].Address < Start) {
    First++;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"===== BIOS region Table ===== \n");
  LogFlashTableEntries(FlashTable + First, FlashTableCount - First);
  LogPrint(LOG_LEVEL_DETAIL, u"===== BIOS region Table ===== \n\n\n");

  for (UINT32 Index = 0; Index < BlockCount; Index++) {
    UINT64 Address = Start + (UINT64)Index * BlockSize;
    UINT64 End = Address + BlockSize;
    Table[Index].Address = (UINT32)Address;
    Table[Index].Size = BlockSize;
    for (UINT32 Entry = 0; Entry < FlashTableCount; Entry++) {
      const FLASH_TABLE_ENTRY &Block = FlashTable[Entry];
      if (Block.Reserved == 1 && Block.Address < End && Address < (UINT64)Block.Address + Block.Size) {
        Table[Index].Reserved = 1;
        break;
      }
    }
  }
  LogPrint(LOG_LEVEL_DETAIL, u"===== PFAT Table ===== \n");
  LogFlashTableEntries(Table, BlockCount);
  LogPrint(LOG_LEVEL_DETAIL, u"===== PFAT Table ===== \n\n\n");
  TraceExit(u"GetPfatBlockTbl");
  return Table;
}

UINT64 RunPfatFlash(const UINT8 *Image, UINT32 Size, UINT32 HeaderOffset, UINT32 CertificateOffset, UINT8 LastBlockFlag,
                    UINT64 *ErrorWord) {
  TraceEnter(u"RunPfatFlash");
  if (ErrorWord != nullptr) {
    *ErrorWord = 0;
  }
  PFAT_LAYOUT Layout;
  if (!ReadPfatLayout(Image, Size, HeaderOffset, CertificateOffset, &Layout)) {
    ConsolePrint(u"Error : PFAT image NOT valid.\r\n");
    TraceExit(u"RunPfatFlash (PFAT layout outside the image)");
    return PFAT_RESULT_INVALID_IMAGE;
  }
  UINT32 RequestSize = Layout.RecordSize + Layout.DataSize + Layout.CertificateSize;
  UINT8 *Request = (UINT8 *)AllocateFirmwareBuffer(RequestSize, FIRMWARE_BUFFER_BELOW_4GB);
  FLASH_TABLE_ENTRY *Blocks = GetPfatBlockTbl(Layout.Blocks, Layout.DataSize);
  if (Request == nullptr || Blocks == nullptr) {
    FreeFirmwareBufferVar(&Request, RequestSize);
    FreePoolVar(&Blocks);
    TraceExit(u"RunPfatFlash (Allocate memory failed)");
    return PFAT_RESULT_INTERFACE_ERROR;
  }
  UINT32 Last = 0;
  for (UINT32 Index = 0; Index < Layout.Blocks; Index++) {
    if (Blocks[Index].Reserved == 0) {
      Last = Index;
    }
  }

  UINT64 Result = PFAT_RESULT_NOTHING_SENT;
  const UINT8 *Record = Image + HeaderOffset + kPfatListOffset;
  const UINT8 *Data = Image;
  const UINT8 *Certificate = Image + CertificateOffset + kPfatListOffset;
  for (UINT32 Index = 0; Index < Layout.Blocks; Index++) {
    SetMemory(Request, RequestSize, 0);
    CopyMemory(Request, Record, Layout.RecordSize);
    CopyMemory(Request + Layout.RecordSize, Data, Layout.DataSize);
    CopyMemory(Request + Layout.RecordSize + Layout.DataSize, Certificate, Layout.CertificateSize);
    Record += Layout.RecordSize;
    Data += Layout.DataSize;
    Certificate += Layout.CertificateSize;
    if (Blocks[Index].Reserved != 0) {
      LogPrint(LOG_LEVEL_DETAIL, u"%02d block protected ( 0x%08x )\n", Index, Blocks[Index].Address);
      continue;
    }
    UINT8 Flag = Index == Last ? LastBlockFlag : (UINT8)PFAT_BLOCK_FLAG_MORE;
    Result = SendPfatBlock(Index, Flag, Request, RequestSize, ErrorWord);
    if ((Result & PFAT_RESULT_ERROR_BIT) != 0) {
      break;
    }
    PrintPfatProgress((UINT64)(Index + 1) * 100 / Layout.Blocks);
  }
  PrintPfatProgress(100);
  FreeFirmwareBufferVar(&Request, RequestSize);
  FreePoolVar(&Blocks);
  CHAR16 Name[kTraceNameChars];
  FormatString(Name, sizeof(Name), u"RunPfatFlash (%d)", (UINT32)Result);
  TraceExit(Name);
  return Result;
}

BOOLEAN VerifyRbuImage(const UINT8 *Image, UINT32 Size) {
  TraceEnter(u"VerifyRbuImage");
  if (Image == nullptr || Size < sizeof(UINT32) || Read32(Image) != kRbuSignature) {
    TraceExit(u"VerifyRbuImage (Not HDR BIOS)");
    return TRUE;
  }
  UINT32 DataOffset = 0;
  UINT32 BiosSize = 0;
  if (!ParseRbuHeader(Image, Size, &DataOffset, &BiosSize)) {
    TraceExit(u"VerifyRbuImage (RBU header incorrect)");
    return FALSE;
  }
  // Both CRC fields stand behind the BIOS data and inside the image.
  UINT64 Crcs = (UINT64)DataOffset + BiosSize;
  UINT32 HeaderLength = Image[kRbuHeaderLengthOffset];
  if (Crcs + RBU_CRC_BYTES > Size || HeaderLength > Crcs) {
    TraceExit(u"VerifyRbuImage (RBU header incorrect)");
    return FALSE;
  }
  UINT32 BiosCrcAt = (UINT32)Crcs;
  if (RbuCrc32(Image, BiosCrcAt + sizeof(UINT32)) != Read32(Image + BiosCrcAt + sizeof(UINT32))) {
    ConsolePrint(u"RBU image checksum fail!\r\n");
    TraceExit(u"VerifyRbuImage (Checksum fail)");
    return FALSE;
  }
  if (RbuCrc32(Image + HeaderLength, BiosCrcAt - HeaderLength) != Read32(Image + BiosCrcAt)) {
    ConsolePrint(u"RBU BIOS checksum fail!\r\n");
    TraceExit(u"VerifyRbuImage (Checksum fail)");
    return FALSE;
  }
  TraceExit(u"VerifyRbuImage (Verify OK)");
  return TRUE;
}

}  // extern "C"
