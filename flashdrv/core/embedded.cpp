#include "flashdrv/core/embedded.h"

#define BLANK_TAG \
  { ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ' }

extern "C" {

// The first three tags are blanks in the file so that a search of the driver
// file for an image tag never finds the driver's own, empty area.
DRIVER_DATA_BLOCK gDriverDataBlock = {
    {'T', '#', 'E', 'F', 'I', '#', 'D', 'R', 'V', '_', '1', '.', '2', 'd', 0, 0},
    {' ', ' ', ' ', ' '},
    {},
    {BLANK_TAG, 0, 0},
    {},
    {BLANK_TAG, EMBEDDED_INI_CAPACITY, 0},
    {},
    {BLANK_TAG, 0, 0},
    {},
    {{'$', '_', 'T', 'F', 'L', 'A', 'S', 'H', '_', 'B', 'I', 'O', 'S', 'C', 'E', 'R'}, EMBEDDED_CERT_CAPACITY, 0},
    {},
};

UINT32 EmbeddedAreaSize(const EMBEDDED_DATA_AREA *Area) {
  // Patched into the file after the build: never let the compiler assume the
  // built value.
  return *(const volatile UINT32 *)&Area->Size;
}

}  // extern "C"

namespace {

// Writes a tag one byte at a time through a volatile pointer, so the complete
// tag text never stands in the image: only the single-byte stores do.
void WriteTag(EMBEDDED_DATA_AREA *Area, const char (&Suffix)[8]) {
  volatile UINT8 *Tag = Area->Tag;
  Tag[0] = '$';
  Tag[1] = '_';
  Tag[2] = 'T';
  Tag[3] = 'F';
  Tag[4] = 'L';
  Tag[5] = 'A';
  Tag[6] = 'S';
  Tag[7] = 'H';
  for (UINTN Index = 0; Index < 8; Index++) {
    Tag[8 + Index] = (UINT8)Suffix[Index];
  }
}

}  // namespace

extern "C" VOID WriteEmbeddedAreaTags(VOID) {
  // Only the part after the common "$_TFLASH" prefix is kept as data.
  static const char BiosSuffix[8] = {'_', 'B', 'I', 'O', 'S', 'I', 'M', 'G'};
  static const char IniSuffix[8] = {'_', 'I', 'N', 'I', '_', 'I', 'M', 'G'};
  static const char EcSuffix[8] = {'_', 'E', 'C', '_', 'I', 'M', 'G', '_'};
  WriteTag(&gDriverDataBlock.BiosArea, BiosSuffix);
  WriteTag(&gDriverDataBlock.IniArea, IniSuffix);
  WriteTag(&gDriverDataBlock.EcArea, EcSuffix);
}
