// The tagged data areas inside the driver file. Packaging tools find the
// driver by its marker and patch a BIOS image, a settings text, an EC image or
// a certificate into the areas before the driver is loaded.
#pragma once

#include "efi/efi.h"

#define EMBEDDED_TAG_BYTES 16
#define EMBEDDED_INI_CAPACITY 65536
#define EMBEDDED_CERT_CAPACITY 1024
#define EMBEDDED_PLACEHOLDER_BYTES 16

#pragma pack(push, 1)
struct EMBEDDED_DATA_AREA {
  UINT8 Tag[EMBEDDED_TAG_BYTES];
  UINT32 Capacity;
  UINT32 Size;
  // Data follows.
};

struct DRIVER_DATA_BLOCK {
  CHAR8 Marker[16];  // "T#EFI#DRV_1.2d", NUL-padded
  CHAR8 MarkerBlanks[4];
  UINT8 Reserved[20];
  EMBEDDED_DATA_AREA BiosArea;
  UINT8 BiosData[EMBEDDED_PLACEHOLDER_BYTES];
  EMBEDDED_DATA_AREA IniArea;
  UINT8 IniData[EMBEDDED_INI_CAPACITY];
  EMBEDDED_DATA_AREA EcArea;
  UINT8 EcData[EMBEDDED_PLACEHOLDER_BYTES];
  EMBEDDED_DATA_AREA CertArea;
  UINT8 CertData[EMBEDDED_CERT_CAPACITY];
};
#pragma pack(pop)

static_assert(sizeof(EMBEDDED_DATA_AREA) == 24);
static_assert(offsetof(EMBEDDED_DATA_AREA, Capacity) == 16);
static_assert(offsetof(EMBEDDED_DATA_AREA, Size) == 20);
static_assert(offsetof(DRIVER_DATA_BLOCK, MarkerBlanks) == 16);
static_assert(offsetof(DRIVER_DATA_BLOCK, Reserved) == 20);
static_assert(offsetof(DRIVER_DATA_BLOCK, BiosArea) == 40);
static_assert(offsetof(DRIVER_DATA_BLOCK, IniArea) == 80);
static_assert(offsetof(DRIVER_DATA_BLOCK, EcArea) == 65640);
static_assert(offsetof(DRIVER_DATA_BLOCK, CertArea) == 65680);
static_assert(sizeof(DRIVER_DATA_BLOCK) == 66728);

extern "C" {

// Lives in writable data; only the packaging tools write Size, Capacity and
// Data. The driver writes the first three tags at load.
extern DRIVER_DATA_BLOCK gDriverDataBlock;

// Writes the BIOS, settings and EC area tags (held as blanks in the file).
VOID WriteEmbeddedAreaTags(VOID);
// Size in use of an area, read from the patched file.
UINT32 EmbeddedAreaSize(const EMBEDDED_DATA_AREA *Area);

}  // extern "C"
