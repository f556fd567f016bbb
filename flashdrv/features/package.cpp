// Extraction of one image from a multi-image package: a first-image header
// "$ROM_PACK", an index header "$EXT_PACK" naming the first image and
// counting the images, and one header "$ROM_Pnn_" per further image. Every
// header is the first occurrence of its signature in the file.
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/features/multi_fd.h"
#include "flashdrv/update/image.h"

namespace {

constexpr UINTN kSignatureBytes = 9;
// Stored with '#' first so that the driver never holds a whole signature.
constexpr const CHAR8 *kRomPackStored = "#ROM_PACK";
constexpr const CHAR8 *kExtPackStored = "#EXT_PACK";
constexpr const CHAR8 *kExtRomStored = "#ROM_P%02d_";

// First offset of the signature in the package, or -1.
INT64 FindSignature(const UINT8 *Package, UINT32 Size, const CHAR8 *Signature) {
  UINT32 Offset = 0;
  return FindPattern(Package, Size, (const UINT8 *)Signature, kSignatureBytes, &Offset) ? (INT64)Offset : -1;
}

// A zero-terminated name stored at Offset, widened with at most
// MULTI_FD_NAME_CHARS characters taking part; FALSE when its terminator lies
// beyond the package.
BOOLEAN ReadStoredName(const UINT8 *Package, UINT32 Size, UINT64 Offset, CHAR16 Name[MULTI_FD_NAME_CHARS + 1]) {
  UINT64 End = Offset;
  while (End < Size && Package[End] != 0) {
    End++;
  }
  if (End >= Size) {
    return FALSE;
  }
  UINTN Count = 0;
  for (; Offset + Count < End && Count < MULTI_FD_NAME_CHARS; Count++) {
    Name[Count] = (CHAR16)Package[Offset + Count];
  }
  Name[Count] = 0;
  return TRUE;
}

// The image a header at HeaderOffset describes, if the header and the image
// lie inside the package and the image is not empty.
BOOLEAN ImageOfHeader(const UINT8 *Package, UINT32 Size, UINT64 HeaderOffset, UINT64 *ImageOffset, UINT32 *ImageSize) {
  if (HeaderOffset + sizeof(ROM_PACK_HEADER) > Size) {
    return FALSE;
  }
  ROM_PACK_HEADER Header;
  CopyMemory(&Header, Package + HeaderOffset, sizeof(Header));
  const UINT64 Start = HeaderOffset + Header.Offset;
  if (Header.Size == 0 || Start + Header.Size > Size) {
    return FALSE;
  }
  *ImageOffset = Start;
  *ImageSize = Header.Size;
  return TRUE;
}

// A pool copy of an image.
EFI_STATUS CopyImage(const UINT8 *Package, UINT64 Offset, UINT32 Size, VOID **Image, UINT32 *ImageSize) {
  VOID *Copy = AllocateZeroPool(Size);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMemory(Copy, Package + Offset, Size);
  *Image = Copy;
  *ImageSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS LoadPackageFD(const UINT8 *Package, UINT32 PackageSize, const CHAR16 *FdName, VOID **Image,
                                    UINT32 *ImageSize) {
  TraceEnter(u"LoadPackageFD");
  if (Package == nullptr || Image == nullptr || ImageSize == nullptr) {
    TraceExit(u"LoadPackageFD (Invalid parameter)");
    return EFI_INVALID_PARAMETER;
  }
  if (FdName == nullptr) {
    FdName = u"";
  }
  CHAR8 RomSign[kSignatureBytes + 1];
  CHAR8 ExtSign[kSignatureBytes + 1];
  BuildSignature(RomSign, sizeof(RomSign), kRomPackStored);
  BuildSignature(ExtSign, sizeof(ExtSign), kExtPackStored);
  LogPrint(LOG_LEVEL_DETAIL, u"pwcFDName - %s\n", FdName);
  LogPrint(LOG_LEVEL_DETAIL, u"pbyRomSign - %a\n", RomSign);
  LogPrint(LOG_LEVEL_DETAIL, u"pbyExtSign - %a\n", ExtSign);

  UINT64 Offset = 0;
  UINT32 Size = 0;
  const INT64 RomHeader = FindSignature(Package, PackageSize, RomSign);
  if (RomHeader < 0 || !ImageOfHeader(Package, PackageSize, (UINT64)RomHeader, &Offset, &Size)) {
    TraceExit(u"LoadPackageFD (#ROM_PACK NOT found)");
    return EFI_VOLUME_FULL;
  }
  EFI_STATUS Status = CopyImage(Package, Offset, Size, Image, ImageSize);
  if (EFI_ERROR(Status)) {
    TraceExit(u"LoadPackageFD (AllocatePool fail)");
    return Status;
  }

  const INT64 ExtHeader = FindSignature(Package, PackageSize, ExtSign);
  CHAR16 PackImage[MULTI_FD_NAME_CHARS + 1];
  if (ExtHeader < 0 ||
      !ReadStoredName(Package, PackageSize, (UINT64)ExtHeader + offsetof(EXT_PACK_HEADER, PackImage), PackImage)) {
    TraceExit(u"LoadPackageFD (#EXT_PACK NOT found)");
    return EFI_SUCCESS;
  }
  const UINT8 BiosCount = Package[ExtHeader + offsetof(EXT_PACK_HEADER, BiosCount)];
  LogPrint(LOG_LEVEL_DETAIL, u"PackImage - %s\n", PackImage);
  LogPrint(LOG_LEVEL_DETAIL, u"BiosCount - %d\n", (UINT32)BiosCount);
  if (FdName[0] == 0 || StrCmp(FdName, PackImage) == 0 || BiosCount == 1) {
    TraceExit(u"LoadPackageFD (1st)");
    return EFI_SUCCESS;
  }

  FreePoolAndNull(Image);
  *ImageSize = 0;
  for (UINT32 Number = 1; Number < BiosCount; Number++) {
    CHAR8 Stored[kSignatureBytes + 1];
    CHAR8 ExtRomSign[kSignatureBytes + 1];
    output_abi::FormatAsciiString(Stored, sizeof(Stored), kExtRomStored, Number);
    BuildSignature(ExtRomSign, sizeof(ExtRomSign), Stored);
    LogPrint(LOG_LEVEL_DETAIL, u"pbyExtRomSign - %a(%d)\n", ExtRomSign, (UINT32)kSignatureBytes);
    const INT64 Header = FindSignature(Package, PackageSize, ExtRomSign);
    CHAR16 Filename[MULTI_FD_NAME_CHARS + 1];
    if (Header < 0 ||
        !ReadStoredName(Package, PackageSize, (UINT64)Header + offsetof(EXT_ROM_HEADER, pcFilename), Filename)) {
      continue;
    }
    LogPrint(LOG_LEVEL_DETAIL, u"ExtRomHdr->pcFilename - %s\n", Filename);
    // An image reaching past the package is no match, even under its name.
    if (StrCmp(FdName, Filename) == 0 && ImageOfHeader(Package, PackageSize, (UINT64)Header, &Offset, &Size)) {
      Status = CopyImage(Package, Offset, Size, Image, ImageSize);
      if (EFI_ERROR(Status)) {
        TraceExit(u"LoadPackageFD (AllocatePool fail)");
        return Status;
      }
      TraceExit(u"LoadPackageFD(NOT 1st)");
      return EFI_SUCCESS;
    }
  }
  TraceExit(u"LoadPackageFD (NO match)");
  ConsolePrint(u"LoadPackageFD (NO match)\n");
  return EFI_BAD_BUFFER_SIZE;
}
