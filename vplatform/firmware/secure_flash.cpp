// VORTA 48h (secure capsule flash) and 4Ch (OEM secure flash) on the virtual
// PC. Both take a descriptor list in a 4 KB page below 16 MB: a piece count,
// four zero bytes, then {u64 length, u64 address} per piece; the image (size
// in ECX) is cut into pieces of 512 KB, the last one holding the remainder.
// The firmware checks the list as it would before trusting it (count, each
// length, contiguous pieces that lie in memory below 4 GB, the total), then
// works on the image the pieces make up.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "vplatform/firmware/vorta_firmware.h"

#ifdef VP_SANITIZER_LAYOUT
#include <sanitizer/asan_interface.h>
#endif

namespace vp {
namespace {

constexpr uint64_t kListBytes = 4096;
constexpr uint64_t kListLimit = 0x1000000;  // the list page lies below 16 MB
constexpr uint64_t kPieceBytes = 0x80000;
constexpr uint64_t kEntriesOffset = 8;
constexpr uint64_t kEntryBytes = 16;
constexpr uint32_t kMaxPieces = (kListBytes - kEntriesOffset) / kEntryBytes;
constexpr uint8_t kAuthenticated = 0x01;
constexpr uint8_t kContinueAllowed = 0x02;
constexpr uint8_t kFlashDone = 0x04;
constexpr uint64_t kAreaSizeOffset = 20;
constexpr uint64_t kAreaDataOffset = 24;

void SetCl(SMI_REGISTERS &r, uint8_t cl) { r.Rcx = (r.Rcx & ~UINTN{0xFF}) | cl; }

uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t Get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// "$TSB" and the secure image GUID {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8}.
bool HasSecureSignature(std::span<const uint8_t> image) {
  static const uint8_t kSignature[20] = {'$',  'T',  'S',  'B',  0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                                         0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  return FindBytes(image, kSignature, sizeof kSignature) != std::string::npos;
}

// The data of a tagged area of a secure container (tag, capacity, size,
// data); nullopt when the tag is absent, or its size runs past the image.
std::optional<std::span<const uint8_t>> FindArea(std::span<const uint8_t> image, const std::string &tag) {
  const uint64_t offset = FindBytes(image, tag.data(), tag.size());
  if (offset == std::string::npos) return std::nullopt;
  if (offset + kAreaDataOffset > image.size()) return std::nullopt;
  uint64_t size = Get32(&image[offset + kAreaSizeOffset]);
  if (size > image.size() - offset - kAreaDataOffset) return std::nullopt;
  return image.subspan(offset + kAreaDataOffset, size);
}

}  // namespace

uint8_t VortaFirmware::ReadSecureList(uint8_t function, SMI_REGISTERS &r, uint32_t mode,
                                      std::span<const uint8_t> &image) {
  // ESI carries the list's address; the firmware reads 32 bits of it.
  uint64_t list_address = static_cast<uint32_t>(r.Rsi);
  uint32_t size = static_cast<uint32_t>(r.Rcx);
  if (!InMemory(list_address, kListBytes) || list_address + kListBytes > kListLimit) return kVortaBadBuffer;
  const uint8_t *list = Phys(list_address);
  uint32_t count = Get32(list);
  if (Get32(list + 4) != 0 || count > kMaxPieces) return kVortaBadRequest;

  SecureFlashRequest request{function, size, list_address, mode, {}};
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *entry = list + kEntriesOffset + i * kEntryBytes;
    request.pieces.push_back(SecurePiece{Get64(entry), Get64(entry + 8)});
  }
  // Whatever lies behind the last piece must be zero: stale entries mean the
  // page was not cleared, and the count cannot be trusted either.
  const uint8_t *rest = list + kEntriesOffset + count * kEntryBytes;
  if (std::any_of(rest, list + kListBytes, [](uint8_t b) { return b != 0; })) return kVortaBadRequest;

  if (size == 0) {
    // A probe: 48h sends no piece, 4Ch one empty piece at address 0.
    bool probe =
        function == 0x48 ? count == 0 : count == 1 && request.pieces[0].length == 0 && request.pieces[0].address == 0;
    if (!probe) return kVortaBadRequest;
    secure_requests_.push_back(request);
    image = {};
    return kVortaSuccess;
  }
  uint64_t expected = (size + kPieceBytes - 1) / kPieceBytes;
  if (count != expected) return kVortaBadRequest;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    const SecurePiece &piece = request.pieces[i];
    uint64_t length = (i + 1 < count || size % kPieceBytes == 0) ? kPieceBytes : size % kPieceBytes;
    if (piece.length != length || piece.address != request.pieces[0].address + i * kPieceBytes) return kVortaBadRequest;
    total += piece.length;
  }
  if (total != size) return kVortaBadRequest;
  if (!InMemory(request.pieces[0].address, size)) return kVortaBadBuffer;
  image = std::span<const uint8_t>(Phys(request.pieces[0].address), size);
#ifdef VP_SANITIZER_LAYOUT
  // The firmware reads every byte it is handed: a piece in released memory is
  // reported here, where a copy of the image would have read it.
  if (const void *bad = __asan_region_is_poisoned(const_cast<uint8_t *>(image.data()), image.size())) {
    [[maybe_unused]] volatile uint8_t first = *static_cast<const volatile uint8_t *>(bad);
  }
#endif
  secure_requests_.push_back(request);
  return kVortaSuccess;
}

uint8_t VortaFirmware::SecureCapsuleFlash(SMI_REGISTERS &r) {
  if (!config_.secure_capsule) return kVortaNotSupported;
  std::span<const uint8_t> image;
  if (uint8_t status = ReadSecureList(0x48, r, 0, image); status != kVortaSuccess) return status;
  SetCl(r, 0);
  if (image.empty()) return kVortaSuccess;
  if (!HasSecureSignature(image)) return kVortaBadSignature;
  // The container carries a whole BIOS image and, optionally, an EC image.
  auto bios = FindArea(image, "$_TFLASH_BIOSIMG");
  if (!bios || bios->size() != RomSize()) return kVortaBadRequest;
  auto ec = FindArea(image, "$_TFLASH_EC_IMG_");
  if (ec && ec->size() > ec_.size()) return kVortaBadRequest;
  if (RefuseWrite()) return write_fail_status_;
  if (!ProgramPart(*bios)) return kVortaDeviceError;
  if (ec) std::copy(ec->begin(), ec->end(), ec_.begin());
  SetCl(r, config_.capsule_action);
  return kVortaSuccess;
}

uint8_t VortaFirmware::OemSecureFlash(SMI_REGISTERS &r) {
  if (!config_.oem_secure_flash) return kVortaNotSupported;
  // EDI: 1 validates only, 0 validates and flashes.
  uint32_t mode = static_cast<uint32_t>(r.Rdi);
  if (mode > 1) return kVortaBadRequest;
  std::span<const uint8_t> image;
  if (uint8_t status = ReadSecureList(0x4C, r, mode, image); status != kVortaSuccess) return status;
  uint8_t flags = 0;
  uint8_t action = 0;
  if (!image.empty()) {
    if (config_.oem_authenticated) flags |= kAuthenticated;
    if (config_.oem_continue_allowed) flags |= kContinueAllowed;
    if (mode == 0 && config_.oem_authenticated && config_.oem_flash_done) {
      if (image.size() != RomSize()) return kVortaBadRequest;
      // A flash the part did not take is reported in the flags, not the status.
      if (!RefuseWrite()) {
        if (!ProgramPart(image)) return kVortaDeviceError;
        flags |= kFlashDone;
      }
    }
    action = config_.oem_action;
  }
  r.Rax = (r.Rax & ~UINTN{0xFF00}) | (UINTN{flags} << 8);
  r.Rcx = action;
  return kVortaSuccess;
}

}  // namespace vp
