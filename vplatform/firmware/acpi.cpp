// ACPI table builder of the virtual platform firmware.
#include "vplatform/firmware/acpi.h"

#include <cstring>
#include <stdexcept>

namespace vp {
namespace {

// Tables are laid out upwards from the start of the legacy BIOS area to its end.
constexpr uint64_t kAcpiBase = 0xF0000;
constexpr uint64_t kAcpiLimit = kLegacyBase + kLegacySize;
constexpr size_t kHeaderBytes = 36;
constexpr size_t kFadtBytes = 244;
// Byte offset of the SMI_CMD field inside the FADT.
constexpr size_t kFadtSmiCmdOffset = 0x30;
constexpr size_t kRsdp10Bytes = 20;
constexpr size_t kRsdp20Bytes = 36;

const EFI_GUID kAcpi10Guid = EFI_ACPI_10_TABLE_GUID;
const EFI_GUID kAcpi20Guid = EFI_ACPI_20_TABLE_GUID;
// The SMBIOS entry point, which firmware lists next to the RSDPs.
const EFI_GUID kSmbiosGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Hands out 16-byte aligned, zeroed pieces of the table area.
class TableArea {
 public:
  uint8_t *Take(size_t size, uint32_t *address) {
    // Rounds up to 16 bytes, so 0xF0024 becomes 0xF0030.
    next_ = (next_ + 15) & ~uint64_t{15};
    // Running out of room throws instead of writing past the legacy area.
    if (next_ + size > kAcpiLimit) throw std::length_error("ACPI tables do not fit the legacy area");
    *address = static_cast<uint32_t>(next_);
    uint8_t *p = Phys(next_);
    memset(p, 0, size);
    next_ += size;
    return p;
  }

 private:
  uint64_t next_ = kAcpiBase;
};

void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void Put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

uint8_t ChecksumOf(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + p[i]);
  // The negated sum makes the bytes of the whole table add up to zero.
  return static_cast<uint8_t>(-sum);
}

// Writes the standard 36-byte header: signature, length, revision, OEM ID, OEM table ID, OEM
// revision 1, creator ID and creator revision 1; byte 9, the checksum, is left for Seal.
uint8_t *Table(TableArea &area, const char *signature, size_t length, uint8_t revision, uint32_t *address) {
  uint8_t *t = area.Take(length, address);
  memcpy(t, signature, 4);
  Put32(t + 4, static_cast<uint32_t>(length));
  t[8] = revision;
  memcpy(t + 10, "VPLATF", 6);
  memcpy(t + 16, "VIRTUAL ", 8);
  Put32(t + 24, 1);
  memcpy(t + 28, "VPFW", 4);
  Put32(t + 32, 1);
  return t;
}

void Seal(uint8_t *t) {
  uint32_t length;
  memcpy(&length, t + 4, 4);
  // Byte 9 is cleared first so the old checksum does not enter the sum.
  t[9] = 0;
  t[9] = ChecksumOf(t, length);
}

uint32_t BuildFadt(TableArea &area, uint32_t smi_cmd) {
  uint32_t address;
  uint8_t *t = Table(area, "FACP", kFadtBytes, 4, &address);
  Put32(t + kFadtSmiCmdOffset, smi_cmd);
  t[0x34] = 0xF0;  // ACPI_ENABLE
  t[0x35] = 0xF1;  // ACPI_DISABLE
  Seal(t);
  return address;
}

uint32_t BuildRsdt(TableArea &area, const AcpiConfig &config, uint32_t fadt) {
  std::vector<uint32_t> entries;
  for (const std::string &signature : config.rsdt_tables) {
    // An empty signature yields an entry of address 0 and builds no table.
    if (signature.empty()) {
      entries.push_back(0);
    } else if (signature == "FACP") {
      entries.push_back(fadt);
    } else {
      uint32_t address;
      uint8_t *t = Table(area, signature.c_str(), kHeaderBytes, 1, &address);
      Seal(t);
      entries.push_back(address);
    }
  }
  uint32_t address;
  // The length is 36 plus 4 per entry; the default three entries give 48.
  uint8_t *t = Table(area, "RSDT", kHeaderBytes + 4 * entries.size(), 1, &address);
  for (size_t i = 0; i < entries.size(); i++) Put32(t + kHeaderBytes + 4 * i, entries[i]);
  Seal(t);
  return address;
}

uint32_t BuildXsdt(TableArea &area, uint32_t fadt) {
  uint32_t address;
  uint8_t *t = Table(area, "XSDT", kHeaderBytes + 8, 1, &address);
  // The XSDT lists only its own FADT, as a 64-bit address.
  Put64(t + kHeaderBytes, fadt);
  Seal(t);
  return address;
}

uint8_t *BuildRsdp(TableArea &area, uint8_t revision, uint32_t rsdt, uint32_t xsdt) {
  uint32_t address;
  // Revision 0 takes 20 bytes, revision 2 and above take 36.
  uint8_t *p = area.Take(revision >= 2 ? kRsdp20Bytes : kRsdp10Bytes, &address);
  memcpy(p, "RSD PTR ", 8);
  memcpy(p + 9, "VPLATF", 6);
  p[15] = revision;
  Put32(p + 16, rsdt);
  // The first checksum covers the first 20 bytes in both layouts; the extended one at byte 32
  // covers all 36, byte 8 included.
  p[8] = ChecksumOf(p, kRsdp10Bytes);
  if (revision >= 2) {
    Put32(p + 20, kRsdp20Bytes);
    Put64(p + 24, xsdt);
    p[32] = ChecksumOf(p, kRsdp20Bytes);
  }
  return p;
}

}  // namespace

void InstallAcpiTables(Platform &platform, const AcpiConfig &config) {
  TableArea area;
  if (config.other_entry_first) {
    uint32_t address;
    // A 32-byte entry holding only its anchor string, listed before any RSDP.
    uint8_t *smbios = area.Take(32, &address);
    memcpy(smbios, "_SM3_", 5);
    platform.InstallConfigurationTable(kSmbiosGuid, smbios);
  }
  uint8_t *rsdp10 = nullptr;
  uint8_t *rsdp20 = nullptr;
  if (config.acpi10) {
    uint32_t rsdt =
        config.rsdt_missing
            ? 0
            : BuildRsdt(area, config, BuildFadt(area, config.acpi20 ? config.acpi10_smi_cmd : config.smi_cmd));
    rsdp10 = BuildRsdp(area, 0, rsdt, 0);
  }
  if (config.acpi20) {
    // The 2.0 RSDP gets a separate RSDT and FADT with smi_cmd, and a third FADT with xsdt_smi_cmd
    // behind the XSDT.
    uint32_t rsdt = config.rsdt_missing ? 0 : BuildRsdt(area, config, BuildFadt(area, config.smi_cmd));
    uint32_t xsdt = BuildXsdt(area, BuildFadt(area, config.xsdt_smi_cmd));
    rsdp20 = BuildRsdp(area, 2, rsdt, xsdt);
  }
  // The 2.0 entry is installed either before or after the 1.0 entry, never twice.
  if (config.acpi20_listed_first && rsdp20 != nullptr) platform.InstallConfigurationTable(kAcpi20Guid, rsdp20);
  if (rsdp10 != nullptr) platform.InstallConfigurationTable(kAcpi10Guid, rsdp10);
  if (!config.acpi20_listed_first && rsdp20 != nullptr) platform.InstallConfigurationTable(kAcpi20Guid, rsdp20);
}

}  // namespace vp
