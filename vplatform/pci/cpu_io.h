// The firmware's CPU I/O protocol on the virtual PC: Io.Read and Io.Write
// reach the port space (every device mapped with Platform::MapIo answers
// there), Mem.Read and Mem.Write the MMIO ranges and plain memory. Host only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vplatform/platform.h"

namespace vp {

// Installed on its own handle when constructed; Remove() (or destruction)
// takes it off again, as on a platform without it.
class CpuIo {
 public:
  explicit CpuIo(Platform &platform);
  ~CpuIo();
  CpuIo(const CpuIo &) = delete;
  CpuIo &operator=(const CpuIo &) = delete;

  void Remove();
  EFI_CPU_IO_PROTOCOL *Protocol() { return &instance_.protocol; }

  // A byte register at `port` holding `value` (writes change it), for ports
  // that no device model claims. A 16- or 32-bit access at a port reads and
  // writes the byte registers of the ports it covers.
  void SetPort(uint16_t port, uint8_t value);

  // Every port access made through the protocol, one per element, in order.
  struct Access {
    bool write;
    uint16_t port;
    uint8_t width;
    uint32_t value;
  };
  const std::vector<Access> &Accesses() const { return accesses_; }
  // Io.Read / Io.Write calls that fail with EFI_DEVICE_ERROR.
  FailureScript failures;

 private:
  struct Instance {
    EFI_CPU_IO_PROTOCOL protocol;  // first: the protocol pointer is the instance
    CpuIo *owner;
  };
  static EFI_STATUS EFIAPI IoRead(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                  VOID *Buffer);
  static EFI_STATUS EFIAPI IoWrite(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                   VOID *Buffer);
  static EFI_STATUS EFIAPI MemRead(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                   VOID *Buffer);
  static EFI_STATUS EFIAPI MemWrite(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                    VOID *Buffer);
  EFI_STATUS Ports(bool write, EFI_IO_WIDTH width, uint64_t address, uintptr_t count, void *buffer);

  Platform &platform_;
  EFI_HANDLE handle_ = nullptr;
  bool installed_ = false;
  Instance instance_{};
  std::map<uint16_t, uint8_t> ports_;
  std::vector<Access> accesses_;
};

}  // namespace vp
