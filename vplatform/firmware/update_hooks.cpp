// The firmware's hooks around a BIOS update on the virtual PC: consent to
// flash (19h), the OEM hook before and after the write (1Ah), approval of an
// image whose model name was not checked (1Bh) and the restore of the
// factory copy (49h). Each checks its registers and request as the firmware
// does and answers what the test configured.
#include <algorithm>
#include <cstring>

#include "vplatform/firmware/vorta_firmware.h"

namespace vp {
namespace {

constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kConsentRequestBytes = 100;
constexpr uint64_t kConsentPageLimit = 0x1000000;  // the request page lies below 16 MB
constexpr uint8_t kConsentSelector = 1;            // CL of every consent call
constexpr uint64_t kRestoreRequestBytes = 16;
constexpr uint8_t kRestoreType = 4;
constexpr uint8_t kRestoreTarget = 0xFE;

bool AllZero(const uint8_t *from, const uint8_t *to) {
  return std::all_of(from, to, [](uint8_t b) { return b == 0; });
}

}  // namespace

uint8_t VortaFirmware::FlashConsent(SMI_REGISTERS &r) {
  // RDI: a page of its own below 16 MB whose first 100 bytes are the request.
  if (r.Rdi % kPageBytes != 0 || r.Rdi + kPageBytes > kConsentPageLimit || !InMemory(r.Rdi, kPageBytes))
    return kVortaBadBuffer;
  const uint8_t *request = Phys(r.Rdi);
  if (static_cast<uint8_t>(r.Rcx) != kConsentSelector || request[0] != 0x00 || request[1] != 0xFF ||
      !AllZero(request + 2, request + kConsentRequestBytes))
    return kVortaBadRequest;
  consent_requests_++;
  return config_.consent_answer;
}

uint8_t VortaFirmware::OemHook(SMI_REGISTERS &r) {
  oem_hook_calls_.push_back(OemHookCall{static_cast<uint8_t>(r.Rcx), static_cast<uint8_t>(r.Rcx >> 8)});
  return config_.oem_hook_answer;
}

uint8_t VortaFirmware::ApproveModelCheckPage(SMI_REGISTERS &r) {
  // ECX: one page; ESI: its data, a 32-bit address; EDI: where it belongs,
  // a page of the flash part or an offset into the EC part.
  if (static_cast<uint32_t>(r.Rcx) != kPageBytes || (uint64_t{r.Rcx} >> 32) != 0) return kVortaBadRequest;
  if (!InMemory(r.Rsi, kPageBytes)) return kVortaBadBuffer;
  if (r.Rdi >= kFourGb || r.Rdi % kPageBytes != 0) return kVortaOutOfRange;
  uint32_t place = static_cast<uint32_t>(r.Rdi);
  bool in_rom = InRom(place, kPageBytes);
  bool in_ec = !in_rom && uint64_t{place} + kPageBytes <= ec_.size();
  if (!in_rom && !in_ec) return kVortaOutOfRange;
  const uint8_t *data = Phys(r.Rsi);
  approval_pages_.push_back(ApprovalPage{place, std::vector<uint8_t>(data, data + kPageBytes)});
  auto answer = config_.approval_answers.find(place);
  return answer != config_.approval_answers.end() ? answer->second : config_.approval_default;
}

uint8_t VortaFirmware::FactoryCopyRestore(SMI_REGISTERS &r) {
  // RCX: the 16-byte request, in memory below 4 GB.
  if (!InMemory(r.Rcx, kRestoreRequestBytes)) return kVortaBadBuffer;
  uint8_t *request = Phys(r.Rcx);
  uint32_t size;
  memcpy(&size, request + 4, 4);
  if (memcmp(request, "$RDI", 4) != 0 || size != kRestoreRequestBytes || request[8] != kRestoreType ||
      request[9] != kRestoreTarget || !AllZero(request + 10, request + 14))
    return kVortaBadRequest;
  factory_restores_++;
  memcpy(request + 14, &config_.factory_restore_status, 2);
  return kVortaSuccess;
}

}  // namespace vp
