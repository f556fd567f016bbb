/*
 * Serves the PCI Root Bridge I/O protocol for one segment, where only Pci.Read and Pci.Write do
 * work and every Mem, Io and Poll call returns EFI_UNSUPPORTED. The protocol table is the first
 * member of Instance, so the static entry points cast This back to reach the owning bridge.
 * Transfer decodes bus, device, function and register from the configuration address, looks the
 * function up in the PciExpress model once per call, and passes each element to it, logging every
 * access.
 */
#include "vplatform/pci/pci_root_bridge.h"

#include "vplatform/pci/io_width.h"

namespace vp {

namespace {

const EFI_GUID kRootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;

EFI_STATUS EFIAPI Unsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_IO_WIDTH, UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_IO_WIDTH, UINT64, UINT64, UINT64, UINT64,
                                  UINT64 *) {
  return EFI_UNSUPPORTED;
}

// The register of a configuration address: the extended register in the
// upper half when it is set, else the low byte.
uint32_t Register(uint64_t address) {
  const uint32_t extended = uint32_t(address >> 32);
  // Example: 0x0000010000030004 gives extended register 0x100; 0x00000000000300F4 gives register
  // 0xF4 from the low byte.
  return extended != 0 ? extended : uint32_t(address & 0xFF);
}

}  // namespace

PciRootBridge::PciRootBridge(Platform &platform, PciExpress &pcie, uint32_t segment)
    : platform_(platform), pcie_(pcie) {
  instance_.owner = this;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL &p = instance_.protocol;
  p.PollMem = PollUnsupported;
  p.PollIo = PollUnsupported;
  p.Mem = {Unsupported, Unsupported};
  p.Io = {Unsupported, Unsupported};
  p.Pci = {PciRead, PciWrite};
  p.SegmentNumber = segment;
  platform_.InstallProtocol(handle_, kRootBridgeGuid, &instance_.protocol);
  p.ParentHandle = handle_;
  installed_ = true;
}

PciRootBridge::~PciRootBridge() { Remove(); }

void PciRootBridge::Remove() {
  if (installed_ && Platform::Current() == &platform_) platform_.UninstallProtocol(handle_, kRootBridgeGuid);
  installed_ = false;
}

EFI_STATUS EFIAPI PciRootBridge::PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address,
                                         UINTN Count, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance *>(This)->owner->Transfer(false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI PciRootBridge::PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address,
                                          UINTN Count, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance *>(This)->owner->Transfer(true, Width, Address, Count, Buffer);
}

EFI_STATUS PciRootBridge::Transfer(bool write, EFI_IO_WIDTH width, uint64_t address, uintptr_t count, void *buffer) {
  if (buffer == nullptr || width >= EfiIoWidthMaximum) return EFI_INVALID_PARAMETER;
  const uint32_t first = Register(address);
  const uint8_t size = uint8_t(1u << (width & 3));
  // Configuration space is 4 KB per function; accesses are naturally aligned.
  if (first % size != 0) return EFI_UNSUPPORTED;
  // The check covers the whole call: four dwords from 0xFF4 end at 0xFF4 + 3 * 4 + 3 = 0x1003 and
  // are refused.
  if (IoLastByte(width, first, count) > 0xFFF) return EFI_INVALID_PARAMETER;
  if (failures.Next()) return EFI_DEVICE_ERROR;

  const uint8_t bus = uint8_t(address >> 24), device = uint8_t(address >> 16), function = uint8_t(address >> 8);
  // A device above 31 or a function above 7 counts as absent without asking PciExpress.
  PciFunction *target = device < 32 && function < 8 ? pcie_.Find(bus, device, function) : nullptr;
  auto access = [&](uint16_t offset, uint8_t *bytes, uint8_t part) {
    if (write) {
      const uint32_t value = LoadLe(bytes, part);
      // Writes are logged even when no function answers, so the log also shows accesses to empty
      // slots.
      accesses_.push_back(Access{true, bus, device, function, offset, part, value});
      if (target != nullptr) target->Write(offset, part, value);
    } else {
      // No function there: the read completes with all ones.
      const uint32_t value =
          target != nullptr ? target->Read(offset, part) : (part >= 4 ? 0xFFFFFFFFu : (1u << (8 * part)) - 1);
      accesses_.push_back(Access{false, bus, device, function, offset, part, value});
      StoreLe(bytes, part, value);
    }
  };
  return ForEachIoElement(width, first, count, buffer, [&](uint64_t reg, uint8_t *bytes, uint8_t element) {
    // A 64-bit element is two dword accesses, low half first.
    if (element == 8) {
      access(uint16_t(reg), bytes, 4);
      access(uint16_t(reg + 4), bytes + 4, 4);
    } else {
      access(uint16_t(reg), bytes, element);
    }
  });
}

}  // namespace vp
