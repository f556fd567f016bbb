// VORTA 45h on the virtual PC: the firmware judges one item of condition
// data. RCX holds the address of a 128-byte record that must lie in memory
// below 4 GB; the firmware checks its signature, its sizes and the data
// format, writes the answer signature and its verdict into the same record.
#include <algorithm>
#include <cstring>

#include "vplatform/firmware/vorta_firmware.h"

namespace vp {
namespace {

constexpr uint64_t kRecordBytes = 128;
constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kMaxData = kRecordBytes - kHeaderBytes;
constexpr uint8_t kMaxFormat = 3;

}  // namespace

uint8_t VortaFirmware::CheckCondData(SMI_REGISTERS &r) {
  if (!InMemory(r.Rcx, kRecordBytes)) return kVortaBadBuffer;
  uint8_t *record = Phys(r.Rcx);
  uint32_t total;
  uint16_t length;
  memcpy(&total, record + 8, 4);
  memcpy(&length, record + 14, 2);
  if (memcmp(record, "$CHKCNDI", 8) != 0 || length > kMaxData || total != kHeaderBytes + length ||
      record[13] > kMaxFormat)
    return kVortaBadRequest;
  uint8_t item = record[12];
  cond_requests_.push_back(CondDataRequest{
      item, record[13], std::vector<uint8_t>(record + kHeaderBytes, record + kHeaderBytes + length), r.Rcx});

  std::string signature = config_.cond_answer_signature.value_or("$CHKCNDO");
  memset(record, 0, 8);
  memcpy(record, signature.data(), std::min<size_t>(signature.size(), 8));
  uint32_t answer_size = config_.cond_answer_size.value_or(total);
  memcpy(record + 8, &answer_size, 4);
  auto verdict = config_.cond_verdicts.find(item);
  record[12] = verdict != config_.cond_verdicts.end() ? verdict->second : 1;
  return kVortaSuccess;
}

}  // namespace vp
