// ACPI tables of the virtual PC as the platform firmware publishes them:
// RSDP (ACPI 1.0 and 2.0 configuration-table entries), RSDT, XSDT and the
// FADT with its SMI command port. Host only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vplatform/platform.h"

namespace vp {

struct AcpiConfig {
  // Which configuration-table entries point at an RSDP, and in which order.
  bool acpi10 = true;
  bool acpi20 = true;
  bool acpi20_listed_first = false;
  // An unrelated configuration-table entry before the RSDP entries.
  bool other_entry_first = true;
  // SMI_CMD of the FADT reached through the RSDT of the ACPI 2.0 RSDP, or of
  // the 1.0 RSDP when it is the only one. With both RSDPs listed, the 1.0 RSDP
  // and the XSDT lead to FADTs of their own, so that a reader taking the wrong
  // path finds a different port.
  uint32_t smi_cmd = 0xB2;
  uint32_t acpi10_smi_cmd = 0xB2;
  uint32_t xsdt_smi_cmd = 0xB2;
  // RsdtAddress 0 in every RSDP.
  bool rsdt_missing = false;
  // RSDT entries in order: "FACP" is the FADT, "" an entry of address 0,
  // any other signature a small table of that signature.
  std::vector<std::string> rsdt_tables = {"APIC", "FACP", "HPET"};
};

// Builds the tables in the legacy BIOS area (0xF0000 upwards) and lists the
// RSDPs in the system table's configuration table.
void InstallAcpiTables(Platform &platform, const AcpiConfig &config);

}  // namespace vp
