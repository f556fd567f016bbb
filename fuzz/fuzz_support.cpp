#include "fuzz/fuzz_support.h"

#include "flashdrv/core/driver.h"

#ifdef VP_SANITIZER_LAYOUT
#include <sanitizer/asan_interface.h>
#endif

namespace fuzz {

FlashBench &FlashBench::Get(const vp::FirmwareConfig *config) {
  // Never destroyed: the driver must not outlive its platform, and the run
  // ends with exit().
  static FlashBench *bench = new FlashBench(config ? *config : vp::FirmwareConfig{});
  return *bench;
}

FlashBench::FlashBench(const vp::FirmwareConfig &board) : config(board) {
  firmware = std::make_unique<vp::VortaFirmware>(platform, config);
  driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
  const EFI_GUID guid = FLASH_SERVICE_PROTOCOL_GUID;
  protocol = static_cast<FLASH_SERVICE_PROTOCOL *>(platform.LocateProtocol(guid));
  if (driver->EntryStatus() != EFI_SUCCESS || protocol == nullptr) Finding("flashdrv does not load on the bench");
}

uint8_t *FlashBench::FirmwareBuffer(size_t bytes) {
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  UINTN pages = (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  if (pages == 0) pages = 1;
  if (platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &address) != EFI_SUCCESS)
    Finding("the bench cannot allocate a firmware buffer");
  memset(vp::Phys(address), 0, pages * EFI_PAGE_SIZE);
  buffers_.emplace_back(address, pages);
#ifdef VP_SANITIZER_LAYOUT
  // The pages' slack behind the buffer: a read past the caller's data stops there.
  ASAN_POISON_MEMORY_REGION(vp::Phys(address + bytes), pages * EFI_PAGE_SIZE - bytes);
#endif
  return vp::Phys(address);
}

void FlashBench::NextInput() {
  for (auto [address, pages] : buffers_) {
#ifdef VP_SANITIZER_LAYOUT
    ASAN_UNPOISON_MEMORY_REGION(vp::Phys(address), pages * EFI_PAGE_SIZE);
#endif
    platform.BootServices()->FreePages(address, pages);
  }
  buffers_.clear();
  firmware->ClearRecord();
}

}  // namespace fuzz
