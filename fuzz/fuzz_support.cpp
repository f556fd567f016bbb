#include "fuzz/fuzz_support.h"

#include <sys/mman.h>

#include "flashdrv/core/driver.h"

#ifdef VP_SANITIZER_LAYOUT
#include <sanitizer/asan_interface.h>
#endif

namespace fuzz {

vp::FirmwareConfig SmallBoard() {
  vp::FirmwareConfig c;
  c.size_code = 0;
  c.block_map = {{0x10, 16}};
  return c;
}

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
  flash_at_start_ = firmware->Flash();
  ec_at_start_ = firmware->EcPart();
}

void FlashBench::RestoreParts() {
  firmware->Flash() = flash_at_start_;
  firmware->EcPart() = ec_at_start_;
}

EFI_STATUS EFIAPI FlashBench::FreePagesHook(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  FlashBench &bench = Get();
  uint64_t end = address + uint64_t{pages} * EFI_PAGE_SIZE;
  for (KeptBuffer &k : bench.kept_) {
    if (end <= k.base || address >= k.base + k.bytes) continue;
    if (address != k.base || end != k.base + k.bytes)
      Finding(std::string("the driver released part of ") + k.variable + " or more than it");
    if (k.released) Finding(std::string("the driver released ") + k.variable + " twice");
    // Unmapped for the driver until handed back: any access stops at once.
    // (Poisoning would rewrite 2 MB of shadow each way.)
    k.released = true;
    if (mprotect(vp::Phys(k.base), k.bytes, PROT_NONE) != 0) Finding("the bench cannot protect a released buffer");
    return EFI_SUCCESS;
  }
  return bench.platform_free_pages_(address, pages);
}

void FlashBench::KeepImageBuffers() {
  if (kept_.empty()) {
    const std::pair<const char *, uint64_t> buffers[] = {{"m_pbyNewBiosImage", NEW_BIOS_IMAGE_BYTES},
                                                         {"m_pbyEcImage", EC_IMAGE_BYTES}};
    for (auto [name, bytes] : buffers) {
      UINT8 *at = Var<UINT8 *>(name);
      if (at == nullptr) Finding(std::string("the driver has no ") + name + " after its load");
      kept_.push_back(KeptBuffer{name, reinterpret_cast<uintptr_t>(at), bytes, false});
    }
    platform_free_pages_ = platform.BootServices()->FreePages;
    platform.BootServices()->FreePages = FreePagesHook;
  }
  for (KeptBuffer &k : kept_) {
    UINT8 *&held = Var<UINT8 *>(k.variable);
    // The next flow would take the pointer for a buffer it may use.
    if (k.released && held == vp::Phys(k.base))
      Finding(std::string("the driver keeps ") + k.variable + " pointing at the buffer it released");
    if (k.released && mprotect(vp::Phys(k.base), k.bytes, PROT_READ | PROT_WRITE) != 0)
      Finding("the bench cannot hand back a released buffer");
    k.released = false;
    // A block the driver allocated in place of a released one goes back to
    // the platform, as at unload.
    if (held != nullptr && held != vp::Phys(k.base))
      platform_free_pages_(reinterpret_cast<uintptr_t>(held), EFI_SIZE_TO_PAGES(k.bytes));
    // Dropping the pages clears them: only what the last input touched was
    // ever backed, so this costs that much and not the whole block.
    if (madvise(vp::Phys(k.base), k.bytes, MADV_DONTNEED) != 0) Finding("the bench cannot clear an image buffer");
    held = vp::Phys(k.base);
  }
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
  // FUZZ_CALLS=1 lists the flash service functions the input reached.
  if (getenv("FUZZ_CALLS") != nullptr) {
    for (uint8_t function : firmware->Sequence()) fprintf(stderr, "%02X ", function);
    fprintf(stderr, "\n");
  }
  firmware->ClearRecord();
}

}  // namespace fuzz
