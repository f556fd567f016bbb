// A freshly loaded flashdrv on a virtual platform whose firmware runs the
// VORTA flash service. Tests adjust config_ first, then call Boot(): the
// driver asks the firmware while it loads.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flashdrv/smi/vorta.h"
#include "tests/support/driver_output.h"
#include "tests/support/flashdrv_fixture.h"
#include "vplatform/firmware/vorta_firmware.h"

namespace test {

class FirmwareTest : public FlashDriverTest {
 protected:
  void Boot() {
    firmware_ = std::make_unique<vp::VortaFirmware>(platform_, config_);
    LoadDriver();
  }
  vp::VortaFirmware &Firmware() { return *firmware_; }

  // The driver's log, opened at `level`, with its formatting buffer (kept
  // for the driver's life) already allocated so that leak checks see only
  // what the code under test allocates.
  std::filesystem::path OpenDriverLog(UINT8 level) {
    std::filesystem::path path = OpenLog(level);
    DRV_OUTPUT(*driver_, LogPrint)(0, u"");
    return path;
  }

  // A zero-filled buffer the firmware can reach: pages below 4 GB, as the
  // driver takes for its own firmware buffers (pool lies above 4 GB).
  template <class T = uint8_t>
  T *FirmwareBuffer(size_t bytes) {
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    UINTN pages = (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    EXPECT_EQ(platform_.BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &address),
              EFI_SUCCESS);
    memset(vp::Phys(address), 0, pages * EFI_PAGE_SIZE);
    firmware_buffers_[address] = pages;
    return reinterpret_cast<T *>(vp::Phys(address));
  }
  void ReleaseFirmwareBuffer(void *block) {
    auto address = reinterpret_cast<uintptr_t>(block);
    platform_.BootServices()->FreePages(address, firmware_buffers_.at(address));
    firmware_buffers_.erase(address);
  }
  // A zero-filled pool block (above 4 GB).
  template <class T = uint8_t>
  T *Pool(size_t bytes) {
    void *block = nullptr;
    EXPECT_EQ(platform_.BootServices()->AllocatePool(EfiBootServicesData, bytes, &block), EFI_SUCCESS);
    memset(block, 0, bytes);
    pool_blocks_.insert(block);
    return static_cast<T *>(block);
  }
  void FreePool(void *block) {
    platform_.BootServices()->FreePool(block);
    pool_blocks_.erase(block);
  }
  void ReleaseTestBuffers() override {
    while (!firmware_buffers_.empty())
      ReleaseFirmwareBuffer(reinterpret_cast<void *>(firmware_buffers_.begin()->first));
    while (!pool_blocks_.empty()) FreePool(*pool_blocks_.begin());
  }

  std::string Console() const { return platform_.ConsoleUtf8(); }
  std::u16string Text(const CHAR16 *s) const { return s ? std::u16string(s) : std::u16string(); }

  vp::FirmwareConfig config_;
  std::unique_ptr<vp::VortaFirmware> firmware_;
  std::map<uintptr_t, UINTN> firmware_buffers_;  // base -> pages
  std::set<void *> pool_blocks_;
};

// Pool and page use around a piece of work: nothing may be left behind.
class NoLeaks {
 public:
  explicit NoLeaks(vp::Platform &platform)
      : platform_(platform), pool_(platform.PoolBlocksInUse()), pages_(platform.PagesInUse()) {}
  ~NoLeaks() {
    EXPECT_EQ(platform_.PoolBlocksInUse(), pool_) << "pool blocks leaked";
    EXPECT_EQ(platform_.PagesInUse(), pages_) << "pages leaked";
    EXPECT_EQ(platform_.PoolOverruns(), 0u);
  }

 private:
  vp::Platform &platform_;
  size_t pool_, pages_;
};

}  // namespace test
