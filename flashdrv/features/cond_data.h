// The firmware's judgement of one item of condition data (VORTA 45h), for
// example a new BIOS version.
#pragma once

#include "efi/efi.h"

#define COND_DATA_RECORD_BYTES 128
#define COND_DATA_HEADER_BYTES 16
#define COND_DATA_MAX_BYTES (COND_DATA_RECORD_BYTES - COND_DATA_HEADER_BYTES)
#define COND_DATA_MIN_ANSWER_BYTES 13
#define COND_DATA_FORMAT_MAX 3
// Item code and data format of a BIOS version (ASCII text).
#define COND_DATA_ITEM_BIOS_VERSION 4
#define COND_DATA_FORMAT_ASCII 1

#pragma pack(push, 1)
// The request and, in the same bytes, the firmware's answer.
struct COND_DATA_RECORD {
  CHAR8 Signature[8];  // "$CHKCNDI" in, "$CHKCNDO" out
  UINT32 TotalSize;    // header and data
  UINT8 ItemCode;      // the verdict byte in the answer
  UINT8 DataFormat;
  UINT16 DataLength;
  UINT8 Data[COND_DATA_MAX_BYTES];
};
#pragma pack(pop)

static_assert(sizeof(COND_DATA_RECORD) == COND_DATA_RECORD_BYTES);
static_assert(offsetof(COND_DATA_RECORD, TotalSize) == 8);
static_assert(offsetof(COND_DATA_RECORD, ItemCode) == 12);
static_assert(offsetof(COND_DATA_RECORD, DataFormat) == 13);
static_assert(offsetof(COND_DATA_RECORD, DataLength) == 14);
static_assert(offsetof(COND_DATA_RECORD, Data) == COND_DATA_HEADER_BYTES);

extern "C" {

// Sends Data to the firmware and returns its verdict byte. FALSE when the
// data cannot be sent (format above 3, more than 112 bytes, no buffer) or the
// firmware gives no valid answer.
BOOLEAN SMI_CheckCondData(UINT8 ItemCode, UINT8 DataFormat, UINT16 DataLength, const VOID *Data, UINT8 *Verdict);

}  // extern "C"
