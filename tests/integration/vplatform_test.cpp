// The virtual platform's own contracts that the drivers rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "vplatform/platform.h"

namespace {

class PlatformTest : public ::testing::Test {
 protected:
  vp::Platform platform_;
  EFI_BOOT_SERVICES *bs_ = platform_.BootServices();
  EFI_RUNTIME_SERVICES *rt_ = platform_.RuntimeServices();
  EFI_SYSTEM_TABLE *st_ = platform_.SystemTable();
};

// ------------------------------------------------------------------- memory

TEST_F(PlatformTest, PagesHonourMaximumAddressAndType) {
  struct Case {
    EFI_ALLOCATE_TYPE how;
    EFI_PHYSICAL_ADDRESS max;
    UINTN pages;
    EFI_STATUS status;
  } cases[] = {
      {AllocateMaxAddress, 0xFFFFFF, 16, EFI_SUCCESS},      // below 16 MB
      {AllocateMaxAddress, 0xFFFFFFFF, 4096, EFI_SUCCESS},  // below 4 GB
      {AllocateMaxAddress, 0x101FFF, 2, EFI_SUCCESS},       // exactly the first two low pages
      {AllocateAnyPages, 0, 1, EFI_SUCCESS},
      {AllocateMaxAddress, 0xFFFFF, 1, EFI_NOT_FOUND},        // no page memory below 1 MB
      {AllocateMaxAddress, 0xFFFFFF, 0x1000, EFI_NOT_FOUND},  // more than the low arena holds
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << std::hex << c.max << " pages " << c.pages);
    EFI_PHYSICAL_ADDRESS address = c.max;
    ASSERT_EQ(bs_->AllocatePages(c.how, EfiRuntimeServicesData, c.pages, &address), c.status);
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    if (c.how == AllocateMaxAddress) EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.max);
    auto found = platform_.FindAllocation(vp::Phys(address + 1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, EfiRuntimeServicesData);
    EXPECT_EQ(platform_.PagesInUse(), c.pages);
    EXPECT_EQ(vp::Phys(address)[c.pages * EFI_PAGE_SIZE - 1], vp::kFreshFill);  // memory is writable and unzeroed
    EXPECT_EQ(bs_->FreePages(address, c.pages), EFI_SUCCESS);
    EXPECT_EQ(platform_.PagesInUse(), 0u);
  }
}

TEST_F(PlatformTest, PoolAccountingAndFaults) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 0x1000000, &b), EFI_SUCCESS);
  EXPECT_LT(reinterpret_cast<uintptr_t>(b) + 0x1000000, vp::kFourGb);
  EXPECT_EQ(static_cast<uint8_t *>(a)[99], vp::kFreshFill);  // not zeroed
  EXPECT_EQ(platform_.PoolBlocksInUse(), 2u);
  EXPECT_EQ(platform_.PoolBytesInUse(), 100u + 0x1000000);

  static_cast<uint8_t *>(a)[100] = 0;  // one byte past the end
  EXPECT_EQ(bs_->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(platform_.PoolOverruns(), 1u);
  EXPECT_EQ(bs_->FreePool(a), EFI_INVALID_PARAMETER);  // double free
  EXPECT_EQ(bs_->FreePool(static_cast<uint8_t *>(b) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.InvalidFrees(), 2u);
  EXPECT_EQ(bs_->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(platform_.PoolBlocksInUse(), 0u);

  platform_.FailPoolAllocations(1, 1);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &b), EFI_SUCCESS);
  bs_->FreePool(a);
  bs_->FreePool(b);
  EXPECT_EQ(platform_.PoolBlocksInUse(), 0u);
}

// ------------------------------------------------------------------- loader

TEST(Loader, EveryLoadIsAFreshModule) {
  vp::Platform platform;
  auto first = platform.Load(vp::ModulePath("devfwupd_host.so"), "DeviceUpdateEntry");
  auto second = platform.Load(vp::ModulePath("devfwupd_host.so"), "DeviceUpdateEntry");
  for (auto *d : {first.get(), second.get()}) {
    EXPECT_EQ(d->EntryStatus(), EFI_SUCCESS);
    EXPECT_FALSE(d->DeadLooped());
    EXPECT_EQ(d->LoadedImage()->SystemTable, platform.SystemTable());
  }
  EXPECT_NE(first->ImageHandle(), second->ImageHandle());
  EXPECT_NE(first->Symbol("DeviceUpdateEntry"), second->Symbol("DeviceUpdateEntry"));
  EXPECT_NE(first->LoadedImage()->ImageBase, second->LoadedImage()->ImageBase);
}

}  // namespace
