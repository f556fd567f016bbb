// Stand-ins for the image checks' state and container parsers until they
// are built: no input image, and no container is ever recognised.
#include "flashdrv/update/image.h"

extern "C" {

UINT8 *InputImage;
UINT32 InputImageSize;
UINT32 EcImageSize;
BOOLEAN EcImagePresent;
BOOLEAN IsRbuImage;
BOOLEAN RbuTailTrimmed;

BOOLEAN GetSecureImage(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *BiosSize) { return FALSE; }

BOOLEAN ParseRbuHeader(const UINT8 *Image, UINT32 ImageSize, UINT32 *DataOffset, UINT32 *BiosSize) {
  *DataOffset = 0;
  return FALSE;
}

}  // extern "C"
