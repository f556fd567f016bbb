// The running ROM read through the firmware, the query options, the version
// data table, the wrapped image forms (secure container, RBU) and the checks
// that copy a new image into m_pbyNewBiosImage.
#include "flashdrv/update/image.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image_check.h"

extern "C" {

// The caller's image that NewROMFileCheck reads as its source; its size reaches that check
// separately, as dwInputImageSize.
UINT8 *InputImage;
UINT32 InputImageSize;
// Set by GetSecureImage and by SplitEcImage. Only GetSecureImage also sets EcImagePresent, so a
// size can be valid while that flag stays FALSE.
UINT32 EcImageSize;
BOOLEAN EcImagePresent;
// ParseRbuHeader clears this on entry and sets it only on success. RbuTailTrimmed is set only once
// the length checks pass, so an earlier failure leaves the previous image's value in place.
BOOLEAN IsRbuImage;
BOOLEAN RbuTailTrimmed;

}  // extern "C"

namespace {

// NewFSACheck takes this as the end of the ROM: an update range may end exactly here but not
// beyond.
constexpr UINT64 kFourGb = 0x100000000ull;
// "$RBU" and "$BIS" read as little-endian 32-bit values.
constexpr UINT32 kRbuSignature = 0x55425224;
constexpr UINT32 kBisSignature = 0x53494224;
constexpr UINT32 kRbuHeaderMin = 5;  // the signature and the length byte
// The BIS block is its 4-byte signature and a 16-bit little-endian length that counts these six
// bytes themselves.
constexpr UINT32 kBisHeaderBytes = 6;

// The bytes are copied because image offsets need not be 4-byte aligned.
UINT32 Read32(const UINT8 *At) {
  UINT32 Value;
  CopyMemory(&Value, At, sizeof(Value));
  return Value;
}

// When any of these is set, NewROMFileCheck accepts a size mismatch and asks FuncVorta_17h before
// it succeeds.
BOOLEAN AnyRegionSwitch() {
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  return Switch.Bios || Switch.GbE || Switch.ME || Switch.DESC || Switch.PlatformData;
}

BOOLEAN EcWithBiosSwitch() {
  return g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || g_sFunctionalSwitch.UpdateEcWithBios;
}

// The size test comes first, so a null or shorter-than-4-byte image is simply not RBU.
BOOLEAN StartsWithRbu(const UINT8 *Image, UINT32 ImageSize) {
  return Image != nullptr && ImageSize >= sizeof(UINT32) && Read32(Image) == kRbuSignature;
}

// One part of a secure container behind its 16-byte marker (stored with '#'
// for its '$'): the data offset and size, bounded by the input and by
// Capacity. Found is FALSE when the marker is absent.
BOOLEAN FindSecurePart(const UINT8 *Image, UINT32 ImageSize, const CHAR8 *StoredMarker, UINT32 Capacity, BOOLEAN *Found,
                       UINT32 *DataOffset, UINT32 *Size) {
  CHAR8 Marker[SECURE_PART_MARKER_BYTES + 1];
  BuildSignature(Marker, sizeof(Marker), StoredMarker);
  UINT32 At = 0;
  *Found = FindPattern(Image, ImageSize, (const UINT8 *)Marker, SECURE_PART_MARKER_BYTES, &At);
  if (!*Found) {
    return FALSE;
  }
  // The size field (offset 20) lies before the data (offset 24), so this one test also keeps the
  // 4-byte size read inside the image. Example: At = ImageSize - 24 passes, DataOffset becomes
  // ImageSize, and only a size of 0 then fits.
  if ((UINT64)At + SECURE_PART_DATA_OFFSET > ImageSize) {
    return FALSE;
  }
  *DataOffset = At + SECURE_PART_DATA_OFFSET;
  *Size = Read32(Image + At + SECURE_PART_SIZE_OFFSET);
  // The size is compared with the room left rather than added to the offset, so no sum can wrap.
  // DataOffset <= ImageSize holds here, so the subtraction cannot wrap either. A FALSE return with
  // Found TRUE means the marker was there but the sizes do not fit.
  return *Size <= ImageSize - *DataOffset && *Size <= Capacity;
}

// The front of the caller's image that the PFAT probe of the load step
// copied into m_pbyNewBiosImage on its way through the image, with its byte
// sum. It is set only between that probe and the NewROMFileCheck which
// follows it, and that check takes it (once) instead of copying again.
struct NEW_BIOS_IMAGE_COPY {
  // The kept copy is matched by pointer identity, not by content.
  const UINT8 *Source;
  UINT32 Bytes;
  UINT32 Sum;
};
// Zero-initialised: a null Source means that no copy is kept.
NEW_BIOS_IMAGE_COPY KeptCopy;

// The state is cleared as it is read, so a second check of the same image cannot reuse it.
NEW_BIOS_IMAGE_COPY TakeKeptCopy() {
  NEW_BIOS_IMAGE_COPY Copy = KeptCopy;
  ForgetNewBiosImageCopy();
  return Copy;
}

}  // namespace

extern "C" {

// This replaces any copy kept earlier.
VOID KeepNewBiosImageCopy(const UINT8 *Source, UINT32 Bytes, UINT32 Sum) {
  KeptCopy.Source = Source;
  KeptCopy.Bytes = Bytes;
  KeptCopy.Sum = Sum;
}

// Zeroing the record leaves Source null, which NewROMFileCheck reads as no kept copy.
VOID ForgetNewBiosImageCopy(VOID) { SetMemory(&KeptCopy, sizeof(KeptCopy), 0); }

BOOLEAN ImageDataAtStart(const UINT8 *Image, UINT32 ImageSize) {
  // This is FALSE whenever LocateImageData would try a container parser, including when stale RBU
  // flags send a plain image through ParseRbuHeader that then ends at offset 0.
  return !SecureImage && !IsRbuImage && !RbuTailTrimmed && !StartsWithRbu(Image, ImageSize);
}

// Reads each flash table block through FuncVorta_14h, places it at the running offset in Buffer,
// frees it, and ORs its lock flag into the result.
BOOLEAN ReadRomData(UINT8 *Buffer, BOOLEAN ShowProgress) {
  TraceEnter(u"ReadRomData");
  FLASH_PROGRESS_CALLBACK Progress = ShowProgress ? ProgressCallback : nullptr;
  if (Progress != nullptr) {
    Progress(0);
  }
  BOOLEAN Locked = FALSE;
  UINT32 Offset = 0;
  // The loop stops at the table count, at the table's capacity, or once RomSize bytes are filled,
  // whichever comes first.
  for (UINT32 Index = 0; Index < FlashTableCount && Index < FLASH_TABLE_MAX_ENTRIES && Offset < RomSize; Index++) {
    const FLASH_TABLE_ENTRY &Entry = FlashTable[Index];
    UINT8 *Block = nullptr;
    BOOLEAN BlockLocked = FALSE;
    if (!FuncVorta_14h(Entry.Address, Entry.Size, &Block, &BlockLocked)) {
      TraceExit(u"ReadRomData (FuncVorta_14h fail)");
      return FALSE;
    }
    // The caller's buffer holds RomSize bytes: a table that sums to more is cut there.
    UINT32 Room = RomSize - Offset;
    // Example: RomSize 0x1000000, Offset 0xFF0000, Entry.Size 0x20000: Room is 0x10000, only that
    // much is copied, and Offset becomes RomSize, which ends the loop.
    CopyMemory(Buffer + Offset, Block, Entry.Size < Room ? Entry.Size : Room);
    FreeFirmwareBufferVar(&Block, Entry.Size);
    if (Progress != nullptr) {
      // The percentage reflects the offset before this block is added. The 64-bit product keeps
      // Offset * 100 from overflowing: 0x800000 of 0x1000000 gives 50.
      Progress((UINTN)((UINT64)Offset * 100 / RomSize));
    }
    Locked = Locked || BlockLocked;
    Offset = Entry.Size < Room ? Offset + Entry.Size : RomSize;
  }
  if (Progress != nullptr) {
    Progress(100);
  }
  // This is reached only when every block was read, so a failed read leaves the previous lock
  // status.
  MeLockStatus = Locked;
  LogPrint(LOG_LEVEL_DETAIL, u"ME lock status = %d\r\n", (UINT32)Locked);
  TraceExit(u"ReadRomData");
  return TRUE;
}

EFI_STATUS ReadRomToBuffer(VOID *Buffer, UINT32 *BufferSize) {
  TraceEnter(u"ReadRomToBuffer");
  if (Buffer == nullptr || BufferSize == nullptr) {
    TraceExit(u"ReadRomToBuffer (Invalid parameter)");
    return EFI_INVALID_PARAMETER;
  }
  // At least RomSize bytes are required; *BufferSize is not updated on success.
  if (*BufferSize < RomSize) {
    TraceExit(u"ReadRomToBuffer (Buffer too small)");
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!ReadRomData((UINT8 *)Buffer, TRUE)) {
    TraceExit(u"ReadRomToBuffer (ReadRomData fail)");
    return EFI_UNSUPPORTED;
  }
  TraceExit(u"ReadRomToBuffer");
  return EFI_SUCCESS;
}

// Returns 1 on success, -1 on failure, or 0 when no query option is set. QueryProtectMap is
// checked first and wins.
INT32 ProcessQueryCommand(VOID) {
  TraceEnter(u"ProcessQueryCommand");
  if (g_sFunctionalSwitch.QueryProtectMap) {
    if (FuncVorta_12h()) {
      TraceExit(u"ProcessQueryCommand (FuncVorta_12h success)");
      return 1;
    }
    TraceExit(u"ProcessQueryCommand (FuncVorta_12h fail)");
    return -1;
  }
  if (g_sFunctionalSwitch.QueryRegionMap) {
    // Only a result of exactly 1 counts here, whereas NewROMFileCheck accepts any positive result
    // from this call.
    if (FuncVorta_17h() == 1) {
      TraceExit(u"ProcessQueryCommand (FuncVorta_17h success)");
      return 1;
    }
    TraceExit(u"ProcessQueryCommand (FuncVorta_17h fail)");
    return -1;
  }
  TraceExit(u"ProcessQueryCommand");
  return 0;
}

BVDT_FIELD_STATE ReadBvdtField(const UINT8 *Image, UINT32 ImageSize, UINT32 Bvdt, UINT32 FieldOffset,
                               UINT32 MaxValueChars, CHAR8 *Value) {
  Value[0] = 0;
  // The field's position is computed in 64 bits, so Bvdt + FieldOffset cannot wrap.
  UINT64 Field = (UINT64)Bvdt + FieldOffset;
  UINT32 Chars = 0;  // the '$' included
  // The '$' plus up to MaxValueChars characters. Reaching the limit without a NUL is not an error:
  // the value is cut there.
  while (Chars < MaxValueChars + 1) {
    // Example: ImageSize 0x100, field at 0xFE holding '$', 'A' and then the image end gives
    // BvdtFieldPastEnd.
    if (Field + Chars >= ImageSize) {
      return BvdtFieldPastEnd;
    }
    if (Image[Field + Chars] == 0) {
      break;
    }
    Chars++;
  }
  if (Chars == 0 || Image[Field] != '$') {
    return BvdtFieldNoDollar;
  }
  // Example: "$1.05" then NUL gives Chars 5; the four value characters are copied and the
  // terminator goes to Value[4].
  CopyMemory(Value, Image + Field + 1, Chars - 1);
  Value[Chars - 1] = 0;
  return BvdtFieldValid;
}

EFI_STATUS GetPlatformInfoFromImageBuffer(const UINT8 *Image, UINT32 ImageSize, CHAR16 *ModelName,
                                          UINT32 ModelNameChars, CHAR16 *Version, UINT32 VersionChars) {
  TraceEnter(u"GetPlatformInfoFromImageBuffer");
  UINT32 Bvdt = 0;
  if (!FindBvdt(Image, ImageSize, &Bvdt)) {
    TraceExit(u"GetPlatformInfoFromImageBuffer (can't find BVDT)");
    return EFI_UNSUPPORTED;
  }
  LogPrint(LOG_LEVEL_DETAIL, u" BVDT Location : 0x%x\n", Bvdt);
  // Each field, its '$' included, fills at most a 256-character work buffer.
  CHAR8 Text[BVDT_FIELD_MAX_CHARS + 1];
  CHAR16 VersionText[BVDT_FIELD_MAX_CHARS + 1];
  CHAR16 ModelText[BVDT_FIELD_MAX_CHARS + 1];
  // 254 value characters plus the '$' make 255, and the terminator still fits the 256-character
  // Text.
  BVDT_FIELD_STATE State = ReadBvdtField(Image, ImageSize, Bvdt, BVDT_VERSION_FIELD, BVDT_FIELD_MAX_CHARS - 1, Text);
  AsciiToUnicode(Text, VersionText);
  if (State == BvdtFieldValid) {
    // The model name is read only when the version field is valid, so a single state test below
    // covers both fields.
    State = ReadBvdtField(Image, ImageSize, Bvdt, BVDT_MODEL_NAME_FIELD, BVDT_FIELD_MAX_CHARS - 1, Text);
    AsciiToUnicode(Text, ModelText);
  }
  if (State != BvdtFieldValid) {
    TraceExit(u"GetPlatformInfoFromImageBuffer (incorrect format)");
    return EFI_UNSUPPORTED;
  }
  if (ModelName != nullptr && ModelNameChars != 0) {
    // One less than the caller's capacity is passed as the count.
    StrnCpy(ModelName, ModelText, ModelNameChars - 1);
  }
  if (Version != nullptr && VersionChars != 0) {
    StrnCpy(Version, VersionText, VersionChars - 1);
  }
  LogPrint(LOG_LEVEL_DETAIL, u" BIOS Version : %s\n", (const CHAR16 *)VersionText);
  LogPrint(LOG_LEVEL_DETAIL, u"   Model Name : %s\n", (const CHAR16 *)ModelText);
  TraceExit(u"GetPlatformInfoFromImageBuffer");
  return EFI_SUCCESS;
}

BOOLEAN GetSecureImage(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *BiosSize) {
  TraceEnter(u"GetSecureImage");
  LogPrint(LOG_LEVEL_DETAIL, u"m_dwRunInputDataSize = %x\n", ImageSize);
  BOOLEAN Found = FALSE;
  UINT32 BiosOffset = 0;
  UINT32 Bios = 0;
  // The BIOS part is required and must fit NEW_BIOS_IMAGE_BYTES.
  BOOLEAN Fits = FindSecurePart(Image, ImageSize, "#_TFLASH_BIOSIMG", NEW_BIOS_IMAGE_BYTES, &Found, &BiosOffset, &Bios);
  if (!Found) {
    TraceExit(u"GetSecureImage (Can't find BIOS image)");
    return FALSE;
  }
  if (!Fits) {
    TraceExit(u"GetSecureImage (BIOS image size incorrect)");
    return FALSE;
  }
  *DataOffset = BiosOffset;
  *BiosSize = Bios;

  UINT32 EcOffset = 0;
  UINT32 Ec = 0;
  Fits = FindSecurePart(Image, ImageSize, "#_TFLASH_EC_IMG_", EC_IMAGE_BYTES, &Found, &EcOffset, &Ec);
  // A missing EC marker, or an EC part of size 0, means success with the BIOS part alone; the EC
  // globals are left untouched.
  if (!Found || (Fits && Ec == 0)) {
    TraceExit(u"GetSecureImage");
    return TRUE;
  }
  // The BIOS offset and size are already written to the caller when this EC failure is returned.
  if (!Fits || m_pbyEcImage == nullptr) {
    TraceExit(u"GetSecureImage (EC image size incorrect)");
    return FALSE;
  }
  // The EC size is passed on, and a result of 0xFFFFFFFF is taken as failure.
  if (FuncVorta_21h(Ec) == 0xFFFFFFFF) {
    TraceExit(u"GetSecureImage (FuncVorta_21h fail)");
    return FALSE;
  }
  // EC state is recorded only after every check has passed.
  EcImagePresent = TRUE;
  EcImageSize = Ec;
  CopyMemory(m_pbyEcImage, Image + EcOffset, Ec);
  TraceExit(u"GetSecureImage");
  return TRUE;
}

BOOLEAN ParseRbuHeader(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *BiosSize) {
  TraceEnter(u"ParseRbuHeader");
  *DataOffset = 0;
  IsRbuImage = FALSE;
  if (!StartsWithRbu(Image, ImageSize)) {
    TraceExit(u"ParseRbuHeader (Not RBU image)");
    return FALSE;
  }
  // Every length comes from the image: the data offset and the BIOS with its
  // two CRC values must lie inside it.
  UINT32 HeaderLength = ImageSize > 4 ? Image[4] : 0;
  // The length byte allows at most 255; it must at least cover the signature and the length byte
  // itself.
  if (HeaderLength < kRbuHeaderMin || HeaderLength > ImageSize) {
    TraceExit(u"ParseRbuHeader (Header length incorrect)");
    return FALSE;
  }
  UINT64 Data = HeaderLength;
  // The BIS signature is looked for only when four bytes fit after the header.
  if ((UINT64)HeaderLength + sizeof(UINT32) <= ImageSize && Read32(Image + HeaderLength) == kBisSignature) {
    if ((UINT64)HeaderLength + kBisHeaderBytes > ImageSize) {
      TraceExit(u"ParseRbuHeader (BIS length incorrect)");
      return FALSE;
    }
    UINT16 BisLength = (UINT16)(Image[HeaderLength + 4] | (Image[HeaderLength + 5] << 8));
    if (BisLength < kBisHeaderBytes) {
      TraceExit(u"ParseRbuHeader (BIS length incorrect)");
      return FALSE;
    }
    Data += BisLength;
  }
  // Data is 64-bit, so header plus BIS length (at most 255 + 65535) cannot wrap. Passing this test
  // keeps the subtraction below from wrapping.
  if (Data + RBU_CRC_BYTES > ImageSize) {
    TraceExit(u"ParseRbuHeader (BIOS size incorrect)");
    return FALSE;
  }
  // Example: ImageSize 0x1000148, header 0x40, no BIS: 0x1000148 - 0x40 - 8 = 0x1000100. That is
  // not a multiple of 0x80000, so the tail is flagged as trimmed and the size becomes 0x1000000.
  UINT32 Size = ImageSize - (UINT32)Data - RBU_CRC_BYTES;
  RbuTailTrimmed = (Size % RBU_BIOS_UNIT) != 0;
  Size -= Size % RBU_BIOS_UNIT;
  // A size of 0 means fewer than RBU_BIOS_UNIT data bytes remained.
  if (Size == 0) {
    TraceExit(u"ParseRbuHeader (BIOS size incorrect)");
    return FALSE;
  }
  *DataOffset = (UINT32)Data;
  *BiosSize = Size;
  IsRbuImage = TRUE;
  TraceExit(u"ParseRbuHeader");
  return TRUE;
}

BOOLEAN LocateImageData(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *Size) {
  *DataOffset = 0;
  *Size = ImageSize;
  // The defaults describe the whole image and are what the plain path returns.
  if (SecureImage) {
    return GetSecureImage(Image, ImageSize, DataOffset, Size);
  }
  if (IsRbuImage || RbuTailTrimmed || StartsWithRbu(Image, ImageSize)) {
    // An image that announces an RBU header is never taken as a plain image;
    // one that does not is plain whatever an earlier image left in the flags.
    if (!ParseRbuHeader(Image, ImageSize, DataOffset, Size)) {
      *DataOffset = 0;
      *Size = ImageSize;
      // At this point IsRbuImage is FALSE; RbuTailTrimmed may still hold a value from an earlier
      // image.
      return !StartsWithRbu(Image, ImageSize);
    }
  }
  return TRUE;
}

BOOLEAN SplitEcImage(const UINT8 *Input, UINT32 BiosSize, UINT32 *DataOffset, UINT32 *Size) {
  // The EC part is the front of the input's data, not of a container's header.
  UINT32 EcLength = *Size - BiosSize;
  if (*Size <= BiosSize || EcLength > EC_IMAGE_BYTES || m_pbyEcImage == nullptr) {
    return FALSE;
  }
  CopyMemory(m_pbyEcImage, Input + *DataOffset, EcLength);
  EcImageSize = EcLength;
  *DataOffset += EcLength;
  *Size = BiosSize;
  return TRUE;
}

BOOLEAN CopyToNewBiosImage(UINT32 At, const UINT8 *Source, UINT32 Size) {
  if (m_pbyNewBiosImage == nullptr || (UINT64)At + Size > NEW_BIOS_IMAGE_BYTES) {
    return FALSE;
  }
  CopyMemory(m_pbyNewBiosImage + At, Source, Size);
  return TRUE;
}

BOOLEAN NewROMFileCheck(UINT32 dwRomSize, UINT32 dwInputImageSize) {
  TraceEnter(u"NewROMFileCheck");
  const FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  const UINT8 *Input = InputImage;
  UINT32 Offset = 0;
  UINT32 Size = dwInputImageSize;
  // The copy is taken before any return, so it is forgotten even when the check fails early.
  const NEW_BIOS_IMAGE_COPY Copy = TakeKeptCopy();
  if (Input == nullptr || m_pbyNewBiosImage == nullptr) {
    TraceExit(u"NewROMFileCheck (No image buffer)");
    return FALSE;
  }
  if (!LocateImageData(Input, dwInputImageSize, &Offset, &Size)) {
    TraceExit(SecureImage ? u"NewROMFileCheck (GetSecureImage fail)" : u"NewROMFileCheck (RBU header incorrect)");
    return FALSE;
  }
  LogPrint(LOG_LEVEL_DETAIL, u"dwInputImageSize = %x, dwRomSize = %x\n", dwInputImageSize, dwRomSize);

  // Example: Size 0x1010000 with a ROM of 0x1000000 and an EC-with-BIOS switch: 0x10000 bytes go
  // to the EC buffer (when within EC_IMAGE_BYTES), Offset grows by 0x10000 and Size becomes
  // 0x1000000.
  if (Size != dwRomSize) {
    if (EcWithBiosSwitch() && Size > dwRomSize) {
      // An EC image stands in front of the BIOS image.
      if (!SplitEcImage(Input, dwRomSize, &Offset, &Size)) {
        // SplitEcImage changes nothing when it fails, so the sizes printed are the unsplit ones.
        ConsolePrint(u"Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n", Size, dwRomSize);
        TraceExit(u"NewROMFileCheck (EC image too large)");
        return FALSE;
      }
    } else if (!AnyRegionSwitch()) {
      ConsolePrint(u"Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n", Size, dwRomSize);
      TraceExit(u"NewROMFileCheck (size not match)");
      return FALSE;
    }
  }
  LogPrint(LOG_LEVEL_DETAIL, u"NewROMFileCheck: Data Offset - %x\n", Offset);
  LogPrint(LOG_LEVEL_DETAIL, u"NewROMFileCheck: Input Image Size - %x\n", Size);
  // The probe's copy serves when the data starts at the image's first byte.
  const BOOLEAN Copied = Copy.Source != nullptr && Copy.Source == Input && Offset == 0 && Size <= Copy.Bytes;
  // The bounds test applies even when the kept copy is used.
  if ((UINT64)Offset + Size > dwInputImageSize || (!Copied && !CopyToNewBiosImage(0, Input + Offset, Size))) {
    ConsolePrint(u"Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n", Size, dwRomSize);
    TraceExit(u"NewROMFileCheck (Image bigger than buffer)");
    return FALSE;
  }

  if (Switch.VerifyChecksum) {
    // A whole image sums to 0 modulo 256.
    if (Size == 0) {
      TraceExit(u"NewROMFileCheck (checksum incorrect) 2");
      return FALSE;
    }
    // The kept sum serves only when it covers exactly Size bytes; its low byte equals the sum
    // modulo 256. Example: 0x1000000 bytes kept but Size 0x800000 means the sum is recomputed.
    UINT8 Sum = Copied && Size == Copy.Bytes ? (UINT8)Copy.Sum : ImageByteSum(m_pbyNewBiosImage, Size);
    if (Sum != 0) {
      TraceExit(u"NewROMFileCheck (checksum incorrect)");
      return FALSE;
    }
  }
  // With a region switch, FuncVorta_17h must return a positive value; otherwise
  // FuncVorta_16h(TRUE, 0) runs before failing.
  if (AnyRegionSwitch() && FuncVorta_17h() <= 0) {
    FuncVorta_16h(TRUE, 0);
    TraceExit(u"NewROMFileCheck (fail)");
    return FALSE;
  }
  TraceExit(u"NewROMFileCheck");
  return TRUE;
}

// Checks the partial-update range from the switches and, as a side effect, fills in UpdateSize
// when it is 0.
BOOLEAN NewFSACheck(UINT32 ImageSize) {
  TraceEnter(u"NewFSACheck");
  FUNCTIONAL_SWITCH &Switch = g_sFunctionalSwitch;
  LogPrint(LOG_LEVEL_DETAIL, u" Offset = 0x%08x\n Size = 0x%08x\n Address = 0x%08x\n", Switch.UpdateOffset,
           Switch.UpdateSize, Switch.UpdateAddress);
  if (Switch.UpdateAddress == 0) {
    ConsolePrint(u"Error: Bad argument. Update Address is 0 \r\n");
    TraceExit(u"NewFSACheck (Address is 0)");
    return FALSE;
  }
  if (Switch.UpdateAddress < RomBaseAddress) {
    ConsolePrint(u"Error: Bad argument. Update Address must higher than 0x%lX\r\n", (UINT64)RomBaseAddress);
    TraceExit(u"NewFSACheck (Address not in ROM area)");
    return FALSE;
  }
  if (Switch.UpdateOffset > ImageSize) {
    ConsolePrint(u"Error: File offest 0x%x is bigger than file size 0x%x\r\n", Switch.UpdateOffset, ImageSize);
    TraceExit(u"NewFSACheck (Offset is bigger then image size)");
    return FALSE;
  }
  if (Switch.UpdateSize == 0) {
    // Example: ImageSize 0x1000000 and offset 0x10000 give a size of 0xFF0000.
    Switch.UpdateSize = ImageSize - Switch.UpdateOffset;
  }
  UINT64 End = (UINT64)Switch.UpdateOffset + Switch.UpdateSize;
  if (End > ImageSize) {
    ConsolePrint(u"Error: File offest + size 0x%x is bigger than file size 0x%x\r\n", (UINT32)End, ImageSize);
    TraceExit(u"NewFSACheck (The end of update block is bigger the image size)");
    return FALSE;
  }
  // The range written ends inside the ROM, which ends at 4 GB.
  if ((UINT64)Switch.UpdateAddress + Switch.UpdateSize > kFourGb) {
    ConsolePrint(u"Error: Bad argument. Update Address + size 0x%lx is beyond the ROM area\r\n",
                 (UINT64)Switch.UpdateAddress + Switch.UpdateSize);
    TraceExit(u"NewFSACheck (Address not in ROM area)");
    return FALSE;
  }
  // The partial writer writes whole units of FlashUnitSize from the update
  // address on: a size that is not a multiple would write bytes from beyond
  // the update range.
  if (FlashUnitSize == 0 || Switch.UpdateSize % FlashUnitSize != 0) {
    ConsolePrint(u"Error: File size msut be sector size alignment.\r\n");
    TraceExit(u"NewFSACheck (Update size is not the multiple of 4KB)");
    return FALSE;
  }
  TraceExit(u"NewFSACheck");
  return TRUE;
}

}  // extern "C"
