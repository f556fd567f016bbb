// Reading the running ROM, the query options, the version data table of an
// image, and the checks that bring a new image into m_pbyNewBiosImage.
#pragma once

#include "efi/efi.h"

// Field offsets of the BIOS version data table, from its "$BVDT" signature.
#define BVDT_VERSION_FIELD 0x0D
#define BVDT_MODEL_NAME_FIELD 0x26
// A field is read into a work buffer of this many characters and a terminator.
#define BVDT_FIELD_MAX_CHARS 255

// Markers of the parts of a secure container: capacity, size and data follow.
#define SECURE_PART_SIZE_OFFSET 20
#define SECURE_PART_DATA_OFFSET 24
#define SECURE_PART_MARKER_BYTES 16

// An RBU image's BIOS data is cut to a multiple of this size.
#define RBU_BIOS_UNIT 0x80000
#define RBU_CRC_BYTES 8

enum BVDT_FIELD_STATE {
  BvdtFieldValid,
  BvdtFieldNoDollar,
  BvdtFieldPastEnd,
};

extern "C" {

BOOLEAN ReadRomData(UINT8 *Buffer, BOOLEAN ShowProgress);
EFI_STATUS ReadRomToBuffer(VOID *Buffer, UINT32 *BufferSize);
INT32 ProcessQueryCommand(VOID);
EFI_STATUS GetPlatformInfoFromImageBuffer(const UINT8 *Image, UINT32 ImageSize, CHAR16 *ModelName,
                                          UINT32 ModelNameChars, CHAR16 *Version, UINT32 VersionChars);
// The value of the BVDT field at FieldOffset (from the signature at Bvdt)
// without its '$', as ASCII of at most MaxValueChars characters and a
// terminator into Value. Value is empty unless the field is valid: it starts
// with '$' and its NUL, or its character limit, lies inside the image.
BVDT_FIELD_STATE ReadBvdtField(const UINT8 *Image, UINT32 ImageSize, UINT32 Bvdt, UINT32 FieldOffset,
                               UINT32 MaxValueChars, CHAR8 *Value);
BOOLEAN NewROMFileCheck(UINT32 dwRomSize, UINT32 dwInputImageSize);
BOOLEAN NewFSACheck(UINT32 ImageSize);

}  // extern "C"
