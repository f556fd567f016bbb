// The three ways a checked image reaches the flash part (block writes, the
// PFAT service, and the container test of RBU images that precedes them).
#pragma once

#include "efi/efi.h"
#include "flashdrv/smi/vorta.h"

// Results of RunPfatFlash: 64-bit EFI-style error values (high bit set) on
// every architecture.
#define PFAT_RESULT_ERROR_BIT 0x8000000000000000ULL
#define PFAT_RESULT_INTERFACE_ERROR (PFAT_RESULT_ERROR_BIT | 1)
#define PFAT_RESULT_WRITE_ERROR (PFAT_RESULT_ERROR_BIT | 2)
#define PFAT_RESULT_EXTRA_DATA_ERROR (PFAT_RESULT_ERROR_BIT | 3)
#define PFAT_RESULT_UPDATE_FAILED (PFAT_RESULT_ERROR_BIT | 4)
// The image's lengths describe areas outside it; nothing was sent and
// RunPfatFlash has printed the message.
#define PFAT_RESULT_INVALID_IMAGE (PFAT_RESULT_ERROR_BIT | 5)
// No block was sent (all protected): the caller counts it as success.
#define PFAT_RESULT_NOTHING_SENT 255
// Flag of a PFAT block that is not the last one sent.
#define PFAT_BLOCK_FLAG_MORE 0xEF

extern "C" {

BOOLEAN RunNormalFlash(const UINT8 *Image);
BOOLEAN UpdateProcEntire(const UINT8 *Image);
BOOLEAN UpdateProcFsa(const UINT8 *Source);
// 0: not PFAT (both offsets 0); -1: header without certificate; 1: PFAT.
INT32 IsPfatImage(UINT8 *Image, UINT32 Size, UINT32 *HeaderOffset, UINT32 *CertificateOffset, BOOLEAN *ChecksumValid);
// IsPfatImage that also copies the image's first CopyBytes bytes (at most
// Size) to Copy on its way through them, with their 32-bit byte sum in
// *CopySum: one read of the image serves the marker search, the copy and the
// sums. No copy (and a sum of 0) when Copy is NULL.
INT32 IsPfatImageCopying(UINT8 *Image, UINT32 Size, UINT8 *Copy, UINT32 CopyBytes, UINT32 *CopySum,
                         UINT32 *HeaderOffset, UINT32 *CertificateOffset, BOOLEAN *ChecksumValid);
// N entries of the flash-table layout in pool memory; the caller frees it.
FLASH_TABLE_ENTRY *GetPfatBlockTbl(UINT32 BlockCount, UINT32 BlockSize);
UINT64 RunPfatFlash(const UINT8 *Image, UINT32 Size, UINT32 HeaderOffset, UINT32 CertificateOffset, UINT8 LastBlockFlag,
                    UINT64 *ErrorWord);
BOOLEAN VerifyRbuImage(const UINT8 *Image, UINT32 Size);
// Reflected CRC-32 (polynomial 0x04C11DB7), initial value all ones, no final
// inversion; the complement of the usual CRC-32.
UINT32 RbuCrc32(const UINT8 *Data, UINTN Length);
// The same CRC always through the tables, as on a processor without
// carry-less multiply; RbuCrc32 chooses this or folding at run time.
UINT32 RbuCrc32Table(const UINT8 *Data, UINTN Length);
// TRUE when RbuCrc32 folds with carry-less multiply on this processor.
BOOLEAN RbuCrc32Folds(VOID);
// 32-bit sum of all bytes.
UINT32 ImageByteSum32(const UINT8 *Data, UINTN Length);

}  // extern "C"
