/*
 * Carries the CPU I/O protocol's four calls into the virtual PC. The protocol table is the first
 * member of Instance, so each static entry point casts This back to Instance to reach its CpuIo.
 * Io calls go through Ports, which checks the width and port range, consults the failure script,
 * logs every element in accesses_ and reads or writes the platform's port space. Mem calls pass
 * each element to the platform's MMIO handlers without logging or scripted failures.
 */
#include "vplatform/pci/cpu_io.h"

#include "vplatform/internal.h"
#include "vplatform/pci/io_width.h"

namespace vp {

namespace {
const EFI_GUID kCpuIoGuid = EFI_CPU_IO_PROTOCOL_GUID;
}  // namespace

CpuIo::CpuIo(Platform &platform) : platform_(platform) {
  instance_.owner = this;
  instance_.protocol.Mem = {MemRead, MemWrite};
  instance_.protocol.Io = {IoRead, IoWrite};
  platform_.InstallProtocol(handle_, kCpuIoGuid, &instance_.protocol);
  installed_ = true;
}

CpuIo::~CpuIo() { Remove(); }

void CpuIo::Remove() {
  // Uninstalls only while this object's platform is still the current one, and clears installed_
  // either way, so a later Remove or the destructor does nothing more.
  if (installed_ && Platform::Current() == &platform_) platform_.UninstallProtocol(handle_, kCpuIoGuid);
  installed_ = false;
}

void CpuIo::SetPort(uint16_t port, uint8_t value) {
  // The handler is mapped once per port, on the first SetPort; later calls only change the stored
  // byte.
  if (ports_.count(port) == 0) {
    // A wider access at the port covers the byte registers that follow it;
    // a port without one floats high.
    platform_.MapIo(
        port, 1,
        [this](uint16_t p, uint8_t width) -> uint32_t {
          uint32_t v = 0;
          for (uint8_t i = 0; i < width; i++) {
            auto it = ports_.find(uint16_t(p + i));
            // Example: a 16-bit read at 0x60 with only 0x60 set to 0x12 gives 0xFF12.
            v |= uint32_t(it != ports_.end() ? it->second : 0xFF) << (8 * i);
          }
          return v;
        },
        [this](uint16_t p, uint8_t width, uint32_t v) {
          // Bytes that fall on ports never set are dropped, so those ports keep reading 0xFF.
          for (uint8_t i = 0; i < width; i++)
            if (ports_.count(uint16_t(p + i))) ports_[uint16_t(p + i)] = uint8_t(v >> (8 * i));
        });
  }
  ports_[port] = value;
}

EFI_STATUS EFIAPI CpuIo::IoRead(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance *>(This)->owner->Ports(false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI CpuIo::IoWrite(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance *>(This)->owner->Ports(true, Width, Address, Count, Buffer);
}

EFI_STATUS CpuIo::Ports(bool write, EFI_IO_WIDTH width, uint64_t address, uintptr_t count, void *buffer) {
  if (buffer == nullptr || width >= EfiIoWidthMaximum) return EFI_INVALID_PARAMETER;
  // Port I/O has no 64-bit accesses, and the whole range must lie in the
  // 64 KB port space.
  if ((width & 3) == 3 || IoLastByte(width, address, count) > 0xFFFF) return EFI_INVALID_PARAMETER;
  // Next is reached only after the argument checks pass, so rejected calls never consume the
  // failure script.
  if (failures.Next()) return EFI_DEVICE_ERROR;
  Platform::Impl &pc = Platform::Impl::Get();
  return ForEachIoElement(width, address, count, buffer, [&](uint64_t port, uint8_t *bytes, uint8_t size) {
    if (write) {
      const uint32_t value = LoadLe(bytes, size);
      accesses_.push_back(Access{true, uint16_t(port), size, value});
      pc.IoWrite(uint16_t(port), size, value);
    } else {
      const uint32_t value = pc.IoRead(uint16_t(port), size);
      accesses_.push_back(Access{false, uint16_t(port), size, value});
      StoreLe(bytes, size, value);
    }
  });
}

EFI_STATUS EFIAPI CpuIo::MemRead(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer) {
  // Only 64-bit widths are refused here; unknown widths and a null buffer are refused by
  // ForEachIoElement.
  if (This == nullptr || (Width & 3) == 3) return EFI_INVALID_PARAMETER;
  Platform::Impl &pc = Platform::Impl::Get();
  return ForEachIoElement(Width, Address, Count, Buffer, [&](uint64_t address, uint8_t *bytes, uint8_t size) {
    StoreLe(bytes, size, pc.MmioRead(address, size));
  });
}

EFI_STATUS EFIAPI CpuIo::MemWrite(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                  VOID *Buffer) {
  if (This == nullptr || (Width & 3) == 3) return EFI_INVALID_PARAMETER;
  Platform::Impl &pc = Platform::Impl::Get();
  return ForEachIoElement(Width, Address, Count, Buffer, [&](uint64_t address, uint8_t *bytes, uint8_t size) {
    pc.MmioWrite(address, size, LoadLe(bytes, size));
  });
}

}  // namespace vp
