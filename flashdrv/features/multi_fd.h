// Picking the flash image for this hardware variant: platform.ini's
// [MULTI_FD] entries probe the model name, I/O ports or PCI configuration
// registers and name the BIOS, ME and INI files to use; and extraction of
// one image from a multi-image package file.
#pragma once

#include "efi/efi.h"
#include "flashdrv/core/switch.h"

// Entry grammar: fields separated by ',', probe sub-fields by '-'.
#define MULTI_FD_ENTRY_CHARS 255
#define MULTI_FD_MAX_FIELDS 100
#define MULTI_FD_MAX_SUB_FIELDS 20
// The name fields of the settings record hold 63 characters and a terminator.
#define MULTI_FD_NAME_CHARS 63

// Results of MultiFdCmp and the probes: 0 = match, negative = no match.
#define MULTI_FD_MATCH 0
#define MULTI_FD_NO_MATCH (-1)
#define MULTI_FD_REFUSED (-2)  // malformed entry or probe

#pragma pack(push, 1)
// Headers inside a package file; the image offset counts from the header.
struct ROM_PACK_HEADER {
  CHAR8 Signature[9];  // "$ROM_PACK", or "$ROM_Pnn_" for image nn
  UINT32 Offset;
  UINT32 Size;
};
struct EXT_ROM_HEADER {
  ROM_PACK_HEADER Image;
  CHAR8 pcFilename[1];  // zero-terminated, as long as it is
};
struct EXT_PACK_HEADER {
  CHAR8 Signature[9];  // "$EXT_PACK"
  UINT32 Reserved;
  UINT8 BiosCount;     // images in the package, the first included
  CHAR8 PackImage[1];  // name of the first image, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(ROM_PACK_HEADER) == 17);
static_assert(offsetof(ROM_PACK_HEADER, Offset) == 9);
static_assert(offsetof(ROM_PACK_HEADER, Size) == 13);
static_assert(offsetof(EXT_ROM_HEADER, pcFilename) == 17);
static_assert(offsetof(EXT_PACK_HEADER, Reserved) == 9);
static_assert(offsetof(EXT_PACK_HEADER, BiosCount) == 13);
static_assert(offsetof(EXT_PACK_HEADER, PackImage) == 14);

extern "C" {

// Runs the [MULTI_FD] entries against the hardware; the first that holds
// writes its names into MFDFileBios, MFDFileMe and MFDFileIni. FALSE when
// EnableMultiFd is 0 or nothing matched (the names are then untouched).
BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH *Switch);
// One entry (changed in place by the splitting). On a match the three name
// outputs (MULTI_FD_NAME_CHARS + 1 characters each) receive the entry's
// file names; a missing name gives an empty string.
INT32 MultiFdCmp(CHAR16 *Entry, const CHAR16 *PlatformName, CHAR16 *BiosName, CHAR16 *MeName, CHAR16 *IniName);
// Probes over the split fields of an entry (the kind first).
INT32 IsMatchIo(CHAR16 **Fields, UINT32 Count);
INT32 IsMatchPci(CHAR16 **Fields, UINT32 Count);
INT32 IsMatchPciIo(CHAR16 **Fields, UINT32 Count, UINT32 *ProbeCount);
// A 32-bit configuration register through the first PCI Root Bridge I/O
// instance: EFI_LOAD_ERROR without one, EFI_INVALID_PARAMETER when the read fails.
EFI_STATUS PciIoRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32 *Data);
// Width (1, 2 or 4) consecutive byte ports through the CPU I/O protocol,
// little-endian: EFI_LOAD_ERROR without the protocol, EFI_UNSUPPORTED when
// the read fails, EFI_VOLUME_CORRUPTED for another width (nothing read).
EFI_STATUS CpuIoRead(UINT8 Width, UINT16 Port, UINT32 *Data);

// The image named FdName (empty: the first image) of a package, as a new
// pool block the caller frees.
EFI_STATUS LoadPackageFD(const UINT8 *Package, UINT32 PackageSize, const CHAR16 *FdName, VOID **Image,
                         UINT32 *ImageSize);

}  // extern "C"
