// The flash descriptor at the start of a descriptor-mode flash part, as the
// chipset reads it at reset: the signature 0x0FF0A55A at offset 0x10, the map
// words that locate the region and master sections, one base/limit register
// per region in 4 KB units (a region whose base lies above its limit is
// unused), and per master the regions it may read and write. Host only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vp {

constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
constexpr uint32_t kDescriptorSignatureOffset = 0x10;
constexpr uint32_t kDescriptorMap0Offset = 0x14;  // FLMAP0: FCBA 7:0, NC 9:8, FRBA 23:16, NR 26:24
constexpr uint32_t kDescriptorMap1Offset = 0x18;  // FLMAP1: FMBA 7:0, NM 10:8, FISBA 23:16, ISL 31:24
constexpr uint32_t kDescriptorBytes = 0x1000;
constexpr uint32_t kRegionUnit = 0x1000;
constexpr uint32_t kRegionFieldMask = 0x7FFF;  // base 14:0, limit 30:16
constexpr uint32_t kMaxDescriptorRegions = 8;

// Region numbers of the descriptor.
enum DescriptorRegion : uint8_t {
  kRegionDescriptor = 0,
  kRegionBios = 1,
  kRegionMe = 2,
  kRegionGbe = 3,
  kRegionPlatformData = 4,
};

struct RegionLayout {
  uint8_t number;
  uint32_t offset;  // from the start of the part, a multiple of 4 KB
  uint32_t size;    // a multiple of 4 KB
  bool bios_read = true;
  bool bios_write = true;
};

// Where the encoder puts the sections (the usual places on real parts).
constexpr uint32_t kDefaultRegionSection = 0x40;
constexpr uint32_t kDefaultMasterSection = 0x60;

// Writes a descriptor into the first 4 KB of `part` (which must hold them):
// signature, map words, `region_count` region registers (those not listed
// are unused) and the BIOS master's read/write permissions (FLMSTR1: read
// bits 23:16, write bits 31:24, one per region).
void WriteDescriptor(std::vector<uint8_t> &part, const std::vector<RegionLayout> &regions, uint32_t region_count = 5,
                     uint32_t region_section = kDefaultRegionSection, uint32_t master_section = kDefaultMasterSection);

// A region as decoded from a descriptor; `access` is 1 when the BIOS master
// may both read and write it.
struct DecodedRegion {
  uint8_t number;
  uint32_t offset;
  uint32_t size;
  uint8_t access;
};

// Decodes the used regions among the first `region_count` registers of the
// descriptor in `data` (`size` bytes). No descriptor (short data, no
// signature, sections outside the 4 KB): nullopt.
std::optional<std::vector<DecodedRegion>> DecodeDescriptor(const uint8_t *data, size_t size, uint32_t region_count = 5);

// The BIOS version data table the board's BIOS region carries: "$BVDT",
// '$' and the version at +13, '$' and the model name at +38.
void WriteBvdt(std::vector<uint8_t> &part, uint32_t offset, const std::string &version, const std::string &model);

// The layout of the built-in board on a part of `rom_size` bytes: the
// descriptor's 4 KB, GbE 8 KB, ME up to the middle of the part and BIOS
// above. Empty when the part is too small for it (below 32 KB).
std::vector<RegionLayout> BoardRegions(uint32_t rom_size);

}  // namespace vp
