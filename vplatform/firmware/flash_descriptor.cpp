// The flash descriptor of a descriptor-mode flash part.
#include "vplatform/firmware/flash_descriptor.h"

#include <algorithm>
#include <cstring>

namespace vp {
namespace {

constexpr uint32_t kUnusedRegister = kRegionFieldMask;  // base 0x7FFF, limit 0
constexpr uint32_t kReadShift = 16;
constexpr uint32_t kWriteShift = 24;
constexpr uint32_t kBiosRequesterId = 0x0000;
constexpr uint32_t kDescriptorMinimumPart = 0x8000;
constexpr uint32_t kBvdtVersionOffset = 13;
constexpr uint32_t kBvdtModelOffset = 38;

uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

void WriteDescriptor(std::vector<uint8_t> &part, const std::vector<RegionLayout> &regions, uint32_t region_count,
                     uint32_t region_section, uint32_t master_section) {
  if (part.size() < kDescriptorBytes) part.resize(kDescriptorBytes, 0xFF);
  uint8_t *d = part.data();
  memset(d, 0xFF, kDescriptorBytes);
  Put32(d + kDescriptorSignatureOffset, kDescriptorSignature);
  // One component section at 0x30, the regions and masters where asked.
  uint32_t map0 = 0x03 | ((region_section >> 4) << 16) | ((std::max<uint32_t>(region_count, 1) - 1) << 24);
  uint32_t map1 = (master_section >> 4) | (2u << 8);
  Put32(d + kDescriptorMap0Offset, map0);
  Put32(d + kDescriptorMap1Offset, map1);
  Put32(d + 0x1C, 0);
  Put32(d + 0x30, 0);
  // Every region register starts unused; the listed regions overwrite theirs below.
  for (uint32_t number = 0; number < region_count; number++) Put32(d + region_section + 4 * number, kUnusedRegister);
  uint32_t master = kBiosRequesterId;
  for (const RegionLayout &region : regions) {
    // Base and limit are in region units with an inclusive limit: offset one unit and size two
    // units give base 1, limit 2.
    uint32_t base = region.offset / kRegionUnit;
    uint32_t limit = (region.offset + region.size - 1) / kRegionUnit;
    Put32(d + region_section + 4 * region.number, (base & kRegionFieldMask) | ((limit & kRegionFieldMask) << 16));
    // Region numbers at or above kMaxDescriptorRegions get their register but no master access
    // bits.
    if (region.number < kMaxDescriptorRegions) {
      if (region.bios_read) master |= 1u << (kReadShift + region.number);
      if (region.bios_write) master |= 1u << (kWriteShift + region.number);
    }
  }
  Put32(d + master_section, master);  // FLMSTR1, the host CPU/BIOS master
  Put32(d + master_section + 4, 0);   // FLMSTR2, ME
  Put32(d + master_section + 8, 0);   // FLMSTR3, GbE
}

std::optional<std::vector<DecodedRegion>> DecodeDescriptor(const uint8_t *data, size_t size, uint32_t region_count) {
  if (size < kDescriptorBytes || Get32(data + kDescriptorSignatureOffset) != kDescriptorSignature) return std::nullopt;
  // Reverses the FLMAP0 and FLMAP1 encodings written by WriteDescriptor.
  uint32_t region_section = ((Get32(data + kDescriptorMap0Offset) >> 16) & 0xFF) << 4;
  uint32_t master_section = (Get32(data + kDescriptorMap1Offset) & 0xFF) << 4;
  // Sections that would read past the descriptor are rejected instead of read.
  if (region_section + 4 * region_count > kDescriptorBytes || master_section + 4 > kDescriptorBytes)
    return std::nullopt;
  uint32_t master = Get32(data + master_section);
  std::vector<DecodedRegion> regions;
  for (uint32_t number = 0; number < region_count; number++) {
    uint32_t reg = Get32(data + region_section + 4 * number);
    uint32_t base = reg & kRegionFieldMask;
    uint32_t limit = (reg >> 16) & kRegionFieldMask;
    // A base above its limit marks an unused region, as kUnusedRegister does, and it is left out.
    if (base > limit) continue;
    // The access value is 1 only when the BIOS master has both read and write bits for the region.
    bool full = number < kMaxDescriptorRegions && (master >> (kReadShift + number) & 1) &&
                (master >> (kWriteShift + number) & 1);
    regions.push_back(DecodedRegion{static_cast<uint8_t>(number), base * kRegionUnit, (limit - base + 1) * kRegionUnit,
                                    static_cast<uint8_t>(full ? 1 : 0)});
  }
  return regions;
}

void WriteBvdt(std::vector<uint8_t> &part, uint32_t offset, const std::string &version, const std::string &model) {
  // Layout: "$BVDT" at the start, '$' and the NUL-terminated version at 13, '$' and the
  // NUL-terminated model at 38; a part that is too short grows with 0xFF.
  size_t end = offset + kBvdtModelOffset + 1 + model.size() + 1;
  if (part.size() < end) part.resize(end, 0xFF);
  uint8_t *t = part.data() + offset;
  memcpy(t, "$BVDT", 5);
  t[kBvdtVersionOffset] = '$';
  memcpy(t + kBvdtVersionOffset + 1, version.c_str(), version.size() + 1);
  t[kBvdtModelOffset] = '$';
  memcpy(t + kBvdtModelOffset + 1, model.c_str(), model.size() + 1);
}

std::vector<RegionLayout> BoardRegions(uint32_t rom_size) {
  // Parts below 0x8000 get no regions.
  if (rom_size < kDescriptorMinimumPart) return {};
  // The midpoint rounded down to a region unit: the descriptor takes unit 0, GbE units 1 and 2, ME
  // from unit 3 to the midpoint, and BIOS from the midpoint to the end, also rounded down.
  uint32_t middle = rom_size / 2 / kRegionUnit * kRegionUnit;
  // A production board: the BIOS master reads the descriptor but may not
  // change it, and the ME region is closed to it.
  return {
      {kRegionDescriptor, 0, kRegionUnit, true, false},
      {kRegionBios, middle, rom_size / kRegionUnit * kRegionUnit - middle, true, true},
      {kRegionMe, 3 * kRegionUnit, middle - 3 * kRegionUnit, false, false},
      {kRegionGbe, kRegionUnit, 2 * kRegionUnit, true, true},
  };
}

}  // namespace vp
