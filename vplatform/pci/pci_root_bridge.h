// The firmware's PCI Root Bridge I/O protocol on the virtual PC: Pci.Read and
// Pci.Write reach the PCI configuration space (the same functions the PCI
// Express window decodes). Host only.
#pragma once

#include <cstdint>
#include <vector>

#include "vplatform/devices/pcie.h"
#include "vplatform/platform.h"

namespace vp {

// One root bridge, installed on its own handle when constructed. Remove()
// (or destruction) takes the protocol off again, as on a platform without it.
// Several bridges may exist; LocateProtocol finds the first one installed.
class PciRootBridge {
 public:
  PciRootBridge(Platform &platform, PciExpress &pcie, uint32_t segment = 0);
  ~PciRootBridge();
  PciRootBridge(const PciRootBridge &) = delete;
  PciRootBridge &operator=(const PciRootBridge &) = delete;

  void Remove();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Protocol() { return &instance_.protocol; }

  // Every configuration access, one per element, in order.
  using Access = PciExpress::Access;
  const std::vector<Access> &Accesses() const { return accesses_; }
  // Pci.Read / Pci.Write calls that fail with EFI_DEVICE_ERROR.
  FailureScript failures;

 private:
  struct Instance {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol;  // first: the protocol pointer is the instance
    PciRootBridge *owner;
  };
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address,
                                   UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address,
                                    UINTN Count, VOID *Buffer);
  EFI_STATUS Transfer(bool write, EFI_IO_WIDTH width, uint64_t address, uintptr_t count, void *buffer);

  Platform &platform_;
  PciExpress &pcie_;
  EFI_HANDLE handle_ = nullptr;
  bool installed_ = false;
  Instance instance_{};
  std::vector<Access> accesses_;
};

}  // namespace vp
