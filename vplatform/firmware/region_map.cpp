// Function 17h of the flash service: the flash-descriptor regions of the
// part as it is and of the image the driver is about to write, and the
// built-in board's flash contents that carry a real descriptor.
#include <algorithm>
#include <cstring>
#include <string>

#include "vplatform/firmware/flash_descriptor.h"
#include "vplatform/firmware/vorta_firmware.h"

namespace vp {
namespace {

constexpr uint64_t kRegionBufferBytes = 4096;
constexpr uint32_t kNewListOffset = 0x100;
constexpr uint32_t kEntryBytes = 10;
constexpr uint8_t kMeIgnitionType = 0x20;
constexpr uint8_t kListEnd = 0xFF;
// What the rest of the answer buffer holds: whatever the firmware's own
// work left there, never a convenient end mark.
constexpr uint8_t kUnwrittenFill = 0xA5;
// The version table's place inside the BIOS region.
constexpr uint32_t kBvdtRegionOffset = 0x200;

struct Entry {
  uint8_t type;
  uint32_t offset;
  uint32_t size;
  uint8_t access;
};

// One list of entries and its end mark inside a 0x100-byte slot.
void WriteList(uint8_t *out, const std::vector<Entry> &entries) {
  constexpr uint32_t kSlotEntries = kNewListOffset / kEntryBytes;
  uint32_t at = 0;
  for (const Entry &e : entries) {
    if (at / kEntryBytes == kSlotEntries) return;
    out[at] = e.type;
    memcpy(out + at + 1, &e.offset, 4);
    memcpy(out + at + 5, &e.size, 4);
    out[at + 9] = e.access;
    at += kEntryBytes;
  }
  out[at] = kListEnd;
}

std::vector<Entry> Entries(const std::optional<std::vector<DecodedRegion>> &regions) {
  std::vector<Entry> entries;
  if (regions) {
    for (const DecodedRegion &r : *regions) entries.push_back(Entry{r.number, r.offset, r.size, r.access});
  }
  return entries;
}

std::string Narrow(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

uint8_t VortaFirmware::RegionMap(SMI_REGISTERS &r) {
  // RDI: the answer, RSI: the first 4 KB of the new image, ECX: their size.
  if (static_cast<uint32_t>(r.Rcx) != kRegionBufferBytes) return kVortaBadRequest;
  if (!InMemory(r.Rdi, kRegionBufferBytes) || !InMemory(r.Rsi, kRegionBufferBytes)) return kVortaBadBuffer;
  std::vector<Entry> current = Entries(DecodeDescriptor(flash_.data(), flash_.size(), config_.descriptor_regions));
  for (Entry &e : current) {
    if (auto it = config_.region_access.find(e.type); it != config_.region_access.end()) e.access = it->second;
  }
  if (config_.me_ignition) {
    current.push_back(Entry{kMeIgnitionType, config_.me_ignition->address, config_.me_ignition->size, 1});
  }
  std::vector<Entry> incoming = Entries(DecodeDescriptor(Phys(r.Rsi), kRegionBufferBytes, config_.descriptor_regions));
  uint8_t *out = Phys(r.Rdi);
  memset(out, kUnwrittenFill, kRegionBufferBytes);
  WriteList(out, current);
  WriteList(out + kNewListOffset, incoming);
  return kVortaSuccess;
}

void VortaFirmware::BuildBoardRom() {
  std::vector<RegionLayout> regions = BoardRegions(static_cast<uint32_t>(flash_.size()));
  if (regions.empty()) return;
  WriteDescriptor(flash_, regions);
  auto bios =
      std::find_if(regions.begin(), regions.end(), [](const RegionLayout &l) { return l.number == kRegionBios; });
  WriteBvdt(flash_, bios->offset + kBvdtRegionOffset, Narrow(config_.model_version), Narrow(config_.model_name));
}

}  // namespace vp
