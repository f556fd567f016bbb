// Placeholders until the write engines land: every write fails.
#include "flashdrv/update/write_engine.h"

extern "C" {

BOOLEAN RunNormalFlash(const UINT8 *) { return FALSE; }
BOOLEAN UpdateProcEntire(const UINT8 *) { return FALSE; }
BOOLEAN UpdateProcFsa(const UINT8 *) { return FALSE; }
// Reports no PFAT image by returning 0. It zeroes all three outputs first, so a caller that reads
// the offsets or the checksum flag still sees defined values.
INT32 IsPfatImage(UINT8 *, UINT32, UINT32 *HeaderOffset, UINT32 *CertificateOffset, BOOLEAN *ChecksumValid) {
  *HeaderOffset = 0;
  *CertificateOffset = 0;
  *ChecksumValid = FALSE;
  return 0;
}
FLASH_TABLE_ENTRY *GetPfatBlockTbl(UINT32, UINT32) { return nullptr; }
// Answers with the interface-error result instead of a success code.
UINT64 RunPfatFlash(const UINT8 *, UINT32, UINT32, UINT32, UINT8, UINT64 *) { return PFAT_RESULT_INTERFACE_ERROR; }
// Accepts every image, while the write placeholders around it refuse.
BOOLEAN VerifyRbuImage(const UINT8 *, UINT32) { return TRUE; }
UINT32 RbuCrc32(const UINT8 *, UINTN) { return 0; }
UINT32 ImageByteSum32(const UINT8 *, UINTN) { return 0; }

}  // extern "C"
