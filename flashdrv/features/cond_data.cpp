// Condition data check: one item goes to the firmware in a 128-byte record
// below 4 GB, and the verdict comes back in the same record.
#include "flashdrv/features/cond_data.h"

#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/transport.h"

// Sends one item to the firmware and reads its verdict from the ItemCode byte of the answer; TRUE
// only when an answer with the expected signature and size came back.
extern "C" BOOLEAN SMI_CheckCondData(UINT8 ItemCode, UINT8 DataFormat, UINT16 DataLength, const VOID *Data,
                                     UINT8 *Verdict) {
  TraceEnter(u"SMI_CheckCondData");
  if (DataFormat > COND_DATA_FORMAT_MAX) {
    TraceExit(u"SMI_CheckCondData (unsupport data format)");
    return FALSE;
  }
  // Data may be NULL only with a length of 0; the 112-byte cap keeps the copy inside the record's
  // Data array.
  if (DataLength > COND_DATA_MAX_BYTES || (DataLength != 0 && Data == nullptr)) {
    TraceExit(u"SMI_CheckCondData (data too long)");
    return FALSE;
  }
  COND_DATA_RECORD *Record =
      (COND_DATA_RECORD *)AllocateFirmwareBuffer(sizeof(COND_DATA_RECORD), FIRMWARE_BUFFER_BELOW_4GB);
  if (Record == nullptr) {
    TraceExit(u"SMI_CheckCondData (Allocate memory failed)");
    return FALSE;
  }
  // One byte longer than the field, so BuildSignature has room for a terminator; only the first 8
  // bytes are copied.
  CHAR8 Signature[sizeof(Record->Signature) + 1];
  BuildSignature(Signature, sizeof(Signature), "#CHKCNDI");
  CopyMemory(Record->Signature, Signature, sizeof(Record->Signature));
  // For example, 20 data bytes give a TotalSize of 36.
  Record->TotalSize = COND_DATA_HEADER_BYTES + DataLength;
  Record->ItemCode = ItemCode;
  Record->DataFormat = DataFormat;
  Record->DataLength = DataLength;
  CopyMemory(Record->Data, Data, DataLength);

  UINT8 Status = VortaRetry(SmiRetryRuleB, [&] { return VORTA_STATUS(VortaStub45h((UINTN)Record)); });
  BOOLEAN Answered = FALSE;
  if (Status != VORTA_SUCCESS) {
    TraceExit(u"SMI_CheckCondData");
  } else {
    BuildSignature(Signature, sizeof(Signature), "#CHKCNDO");
    if (CompareMemory(Record->Signature, Signature, sizeof(Record->Signature)) != 0) {
      TraceExit(u"SMI_CheckCondData (Signature not match)");
    } else if (Record->TotalSize < COND_DATA_MIN_ANSWER_BYTES) {
      TraceExit(u"SMI_CheckCondData (Structure size error)");
    } else {
      if (Verdict != nullptr) {
        *Verdict = Record->ItemCode;
      }
      Answered = TRUE;
      TraceExit(u"SMI_CheckCondData");
    }
  }
  // Reached on every path after allocation, so the buffer is freed on failure too.
  FreeFirmwareBuffer((VOID **)&Record, sizeof(COND_DATA_RECORD));
  return Answered;
}
