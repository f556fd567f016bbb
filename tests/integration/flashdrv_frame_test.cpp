// Driver entry, unload, Component Name and the service operations that need
// no firmware answer.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/flashdrv_fixture.h"
#include "vplatform/firmware/vorta_firmware.h"

namespace {

using test::FlashDriverTest;

std::u16string Str(const CHAR16 *s) { return s ? std::u16string(s) : std::u16string(); }

TEST_F(FlashDriverTest, EntryInstallsServiceAndComponentNameAndHooksUnload) {
  // A load completes its initialisation only when the platform firmware answers.
  vp::VortaFirmware firmware(platform_, vp::FirmwareConfig{});
  LoadDriver();
  EXPECT_EQ(driver_->EntryStatus(), EFI_SUCCESS);
  EFI_HANDLE image = driver_->ImageHandle();
  EXPECT_EQ(platform_.HandleProtocol(image, test::kFlashServiceGuid), driver_->Symbol("gFlashServiceProtocol"));
  EXPECT_NE(platform_.HandleProtocol(image, test::kComponentNameGuid), nullptr);
  EXPECT_NE(driver_->LoadedImage()->Unload, nullptr);

  // The image buffers are allocated at load and the area tags written.
  EXPECT_NE(Global<UINT8 *>("m_pbyNewBiosImage"), nullptr);
  EXPECT_NE(Global<UINT8 *>("m_pbyEcImage"), nullptr);
  auto &block = Global<DRIVER_DATA_BLOCK>("gDriverDataBlock");
  EXPECT_EQ(std::string((char *)block.BiosArea.Tag, 16), "$_TFLASH_BIOSIMG");
  EXPECT_EQ(std::string((char *)block.IniArea.Tag, 16), "$_TFLASH_INI_IMG");
  EXPECT_EQ(std::string((char *)block.EcArea.Tag, 16), "$_TFLASH_EC_IMG_");
  EXPECT_EQ(std::string((char *)block.CertArea.Tag, 16), "$_TFLASH_BIOSCER");
  EXPECT_EQ(std::string(block.Marker), "T#EFI#DRV_1.2d");
}

// The service install decides whether the load goes on; the Component Name
// install decides the status the entry point returns. Either way a failed
// entry leaves nothing installed and nothing allocated, since the firmware
// unloads the image.
TEST_F(FlashDriverTest, EntryStatusComesFromTheInstalls) {
  vp::VortaFirmware firmware(platform_, vp::FirmwareConfig{});  // so that initialisation keeps its buffers
  struct Case {
    const EFI_GUID *refused;
    EFI_STATUS status;
    bool initialized;
  };
  const Case cases[] = {
      {&test::kFlashServiceGuid, EFI_OUT_OF_RESOURCES, false},
      // Initialisation still runs; the failed entry then gives back what it took.
      {&test::kComponentNameGuid, EFI_INVALID_PARAMETER, true},
  };
  static const Case *current;
  static EFI_INSTALL_PROTOCOL_INTERFACE install;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  install = bs->InstallProtocolInterface;
  bs->InstallProtocolInterface = [](EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                    VOID *iface) -> EFI_STATUS {
    if (std::memcmp(guid, current->refused, sizeof(EFI_GUID)) == 0) return current->status;
    return install(handle, guid, type, iface);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    current = &c;
    const size_t blocks_before = platform_.PoolBlocksInUse();
    auto d = platform_.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    EXPECT_EQ(d->EntryStatus(), c.status);
    EXPECT_EQ(platform_.LocateProtocol(test::kFlashServiceGuid), nullptr);
    EXPECT_EQ(platform_.PoolBlocksInUse(), blocks_before);
    EXPECT_EQ(platform_.HandleProtocol(d->ImageHandle(), test::kComponentNameGuid), nullptr);
    EXPECT_EQ(*d->Var<BOOLEAN>("FunctionalSwitchInitialized"), c.initialized);
  }
  bs->InstallProtocolInterface = install;
}

TEST_F(FlashDriverTest, UnloadRemovesBothProtocolsAndFreesEverything) {
  size_t blocks_before = platform_.PoolBlocksInUse();
  LoadDriver();
  EFI_HANDLE image = driver_->ImageHandle();
  EXPECT_EQ(driver_->Unload(), EFI_SUCCESS);
  EXPECT_EQ(platform_.HandleProtocol(image, test::kFlashServiceGuid), nullptr);
  EXPECT_EQ(platform_.HandleProtocol(image, test::kComponentNameGuid), nullptr);
  EXPECT_EQ(platform_.LocateProtocol(test::kFlashServiceGuid), nullptr);
  EXPECT_EQ(Global<UINT8 *>("m_pbyNewBiosImage"), nullptr);
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks_before);
}

TEST_F(FlashDriverTest, UnloadClosesAnOpenLog) {
  vp::VortaFirmware firmware(platform_, vp::FirmwareConfig{});
  LoadDriver();
  size_t pages_before = platform_.PagesInUse();
  auto log = OpenLog(4);
  protocol_->GetShellFlashHeader(nullptr, nullptr, nullptr);
  EXPECT_GT(platform_.OpenFiles(), 0u);
  EXPECT_EQ(driver_->Unload(), EFI_SUCCESS);
  EXPECT_EQ(platform_.OpenFiles(), 0u);
  // The image buffers and the log buffer are gone; the caller's image handle stays.
  EXPECT_LT(platform_.PagesInUse(), pages_before);
  EXPECT_EQ(Global<CHAR16 *>("LogBuffer"), nullptr);
  EXPECT_NE(ReadFile(log).find("===> FreeResource"), std::string::npos);
}

TEST_F(FlashDriverTest, SecondLoadKeepsTheFirstServiceInstance) {
  LoadDriver();
  auto second = platform_.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
  EXPECT_EQ(second->EntryStatus(), EFI_SUCCESS);
  EXPECT_EQ(platform_.HandlesWith(test::kFlashServiceGuid).size(), 1u);
  EXPECT_EQ(platform_.LocateProtocol(test::kFlashServiceGuid), protocol_);
  // Both images carry Component Name.
  EXPECT_EQ(platform_.HandlesWith(test::kComponentNameGuid).size(), 2u);
  EXPECT_EQ(second->Unload(), EFI_SUCCESS);
  EXPECT_EQ(platform_.LocateProtocol(test::kFlashServiceGuid), protocol_);
}

// A failed buffer allocation at load leaves the driver loaded, with nothing
// half-allocated and the settings not initialised.
TEST_F(FlashDriverTest, AllocationFailureAtLoadKeepsDriverLoadedWithoutBuffers) {
  struct Case {
    int skip;
  };
  for (Case c : {Case{0}, Case{1}}) {
    SCOPED_TRACE(c.skip);
    vp::Platform &p = platform_;
    size_t pages_before = p.PagesInUse();
    p.FailPageAllocations(1, c.skip);
    auto d = p.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    EXPECT_EQ(d->EntryStatus(), EFI_SUCCESS);
    EXPECT_EQ(*d->Var<UINT8 *>("m_pbyNewBiosImage"), nullptr);
    EXPECT_EQ(*d->Var<UINT8 *>("m_pbyEcImage"), nullptr);
    EXPECT_EQ(p.PagesInUse(), pages_before);
    auto *service = static_cast<FLASH_SERVICE_PROTOCOL *>(p.LocateProtocol(test::kFlashServiceGuid));
    ASSERT_NE(service, nullptr);
    p.ClearConsole();
    service->SetFunctionalSwitch(nullptr);
    EXPECT_EQ(p.ConsoleUtf8(), "Functional switch not initialed\r\r\n");
    EXPECT_EQ(d->Unload(), EFI_SUCCESS);
  }
}

TEST_F(FlashDriverTest, ComponentNameFollowsTheIso639Rule) {
  LoadDriver();
  auto *cn = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
      platform_.HandleProtocol(driver_->ImageHandle(), test::kComponentNameGuid));
  ASSERT_NE(cn, nullptr);
  EXPECT_STREQ(cn->SupportedLanguages, "eng");
  struct Case {
    const char *language;
    bool want_name_out;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"eng", true, EFI_SUCCESS},
      {"eng-US", true, EFI_SUCCESS},  // only the first three characters count
      {"en", true, EFI_UNSUPPORTED},
      {"fra", true, EFI_UNSUPPORTED},
      {"", true, EFI_UNSUPPORTED},
      {nullptr, true, EFI_INVALID_PARAMETER},
      {"eng", false, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language ? c.language : "(null)");
    CHAR16 *name = nullptr;
    EXPECT_EQ(cn->GetDriverName(cn, c.language, c.want_name_out ? &name : nullptr), c.status);
    if (c.status == EFI_SUCCESS) EXPECT_EQ(Str(name), u"1.00.14.02");
  }
  CHAR16 *controller = nullptr;
  EXPECT_EQ(cn->GetControllerName(cn, nullptr, nullptr, "eng", &controller), EFI_UNSUPPORTED);
}

TEST_F(FlashDriverTest, HeaderTextsSkipNullArgumentsAndStillTrace) {
  LoadDriver();
  CHAR16 title[64], version[64], minor[16];
  protocol_->GetShellFlashHeader(title, version, minor);
  EXPECT_EQ(Str(title), u"TarvenVX3 BIOS Flash Utility");
  EXPECT_EQ(Str(version), u"Version 1.2r");
  EXPECT_EQ(Str(minor), u".00");
  protocol_->GetEfdEdoreHeader(title, version, minor);
  EXPECT_EQ(Str(version), u"Version 1.00.19-Beta2");

  auto log = OpenLog(2);
  protocol_->GetShellFlashHeader(nullptr, nullptr, nullptr);
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("===> GetShellFlashHeader ["), std::string::npos);
  EXPECT_NE(text.find("<=== GetShellFlashHeader\r\n"), std::string::npos);
}

TEST_F(FlashDriverTest, ReturnCodeBecomesAnErrorStatus) {
  LoadDriver();
  struct Case {
    UINT32 code;
    EFI_STATUS status;
  };
  for (Case c : {Case{0, EFI_SUCCESS}, Case{7, EFI_ERROR_BIT | 7}, Case{0xFFFFFFFF, EFI_ERROR_BIT | 0xFFFFFFFFu}}) {
    protocol_->SetReturnCode(c.code);
    EXPECT_EQ(protocol_->GetReturnStatus(), c.status) << c.code;
  }
}

TEST_F(FlashDriverTest, CurrentPlatformInfoIsCopiedWhole) {
  LoadDriver();
  EXPECT_EQ(protocol_->GetCurrentPlatformInfo(nullptr), EFI_INVALID_PARAMETER);
  auto &info = Global<PLATFORM_INFO_TEXT>("CurrentPlatformInfo");
  std::memcpy(info.ModelName, u"MODEL-X", 16);
  info.ModelVersion[255] = u'Z';
  PLATFORM_INFO_TEXT out;
  std::memset(&out, 0xCC, sizeof out);
  EXPECT_EQ(protocol_->GetCurrentPlatformInfo(&out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&out, &info, sizeof out), 0);
}

TEST_F(FlashDriverTest, SmallCellsAreStoredAndReturned) {
  LoadDriver();
  auto callback = reinterpret_cast<FLASH_PROGRESS_CALLBACK>(0x1234);
  protocol_->SetProgressCallback(callback);
  EXPECT_EQ(Global<FLASH_PROGRESS_CALLBACK>("ProgressCallback"), callback);
  protocol_->SetProgressCallback(nullptr);
  EXPECT_EQ(Global<FLASH_PROGRESS_CALLBACK>("ProgressCallback"), nullptr);

  EXPECT_FALSE(protocol_->GetMeLockStatus());
  Global<BOOLEAN>("MeLockStatus") = TRUE;
  EXPECT_EQ(protocol_->GetMeLockStatus(), TRUE);

  CHAR8 version[16];
  std::memset(version, 'x', sizeof version);
  EXPECT_FALSE(protocol_->GetSecureFlashVersion(version));
  EXPECT_STREQ(version, "");
  std::strcpy(Global<CHAR8[16]>("SecureFlashVersion"), "1.2.3.4-ABCDEFG");  // 15 characters
  Global<BOOLEAN>("SecureFlashVersionFound") = TRUE;
  EXPECT_TRUE(protocol_->GetSecureFlashVersion(version));
  EXPECT_STREQ(version, "1.2.3.4-ABCDEFG");

  int dummy;
  EFI_HANDLE caller = &dummy;
  protocol_->SetLogLocation(caller, const_cast<CHAR16 *>(u"\\logs\\"));
  EXPECT_EQ(Global<EFI_HANDLE>("LogImageHandle"), caller);
  EXPECT_EQ(Str(Global<CHAR16[512]>("LogDirectory")), u"\\logs\\");
  protocol_->SetLogLocation(nullptr, nullptr);  // a NULL directory keeps the old one
  EXPECT_EQ(Global<EFI_HANDLE>("LogImageHandle"), nullptr);
  EXPECT_EQ(Str(Global<CHAR16[512]>("LogDirectory")), u"\\logs\\");
  // A directory longer than the cell keeps its first 511 characters and the
  // terminator; nothing behind the cell is written.
  std::u16string longer(600, u'd');
  auto *cell = &Global<CHAR16[512]>("LogDirectory");
  std::vector<uint8_t> behind(reinterpret_cast<uint8_t *>(cell + 1), reinterpret_cast<uint8_t *>(cell + 1) + 64);
  protocol_->SetLogLocation(nullptr, longer.data());
  EXPECT_EQ(Str(*cell), std::u16string(511, u'd'));
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(cell + 1), reinterpret_cast<uint8_t *>(cell + 1) + 64),
            behind);
}

// The packaging tool patches Size and Data into the areas of the driver file;
// here the loaded module's areas are patched the same way.
TEST_F(FlashDriverTest, EmbeddedAreasCopyOutWhatWasPatchedIn) {
  LoadDriver();
  VOID *buffer = nullptr;
  UINTN size = 0;
  EXPECT_FALSE(protocol_->GetEmbeddedBiosImage(&buffer, &size));
  EXPECT_FALSE(protocol_->GetEmbeddedEcImage(&buffer, &size));
  EXPECT_FALSE(protocol_->HasEmbeddedEcImage());
  // An empty area is reported before the caller's pointers are looked at.
  for (bool with_pointers : {true, false}) {
    SCOPED_TRACE(with_pointers);
    platform_.ClearConsole();
    EXPECT_FALSE(with_pointers ? protocol_->GetEmbeddedIniImage(&buffer, &size)
                               : protocol_->GetEmbeddedIniImage(nullptr, nullptr));
    EXPECT_EQ(platform_.ConsoleUtf8(), "Error: Settings buffer is empty!\r\n");
  }

  auto &block = Global<DRIVER_DATA_BLOCK>("gDriverDataBlock");
  const char ini[] = "[Log_file]\nDebugLog=1\n";
  std::memcpy(block.IniData, ini, sizeof ini - 1);
  block.IniArea.Size = sizeof ini - 1;
  size_t blocks = platform_.PoolBlocksInUse();
  EXPECT_FALSE(protocol_->GetEmbeddedIniImage(nullptr, &size));
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
  ASSERT_TRUE(protocol_->GetEmbeddedIniImage(&buffer, &size));
  EXPECT_EQ(size, sizeof ini - 1);
  EXPECT_EQ(std::string((char *)buffer, size), ini);
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks + 1);
  platform_.BootServices()->FreePool(buffer);

  // A size beyond the area's capacity is refused rather than read past it.
  block.IniArea.Size = EMBEDDED_INI_CAPACITY + 1;
  EXPECT_FALSE(protocol_->GetEmbeddedIniImage(&buffer, &size));

  block.EcArea.Size = 4;
  std::memcpy(block.EcData, "\x01\x02\x03\x04", 4);
  EXPECT_TRUE(protocol_->HasEmbeddedEcImage());
  ASSERT_TRUE(protocol_->GetEmbeddedEcImage(&buffer, &size));
  EXPECT_EQ(size, 4u);
  platform_.BootServices()->FreePool(buffer);

  block.IniArea.Size = 8;
  platform_.ClearConsole();
  platform_.FailPoolAllocations(1);
  EXPECT_FALSE(protocol_->GetEmbeddedIniImage(&buffer, &size));
  EXPECT_EQ(platform_.ConsoleUtf8(), "Error: AllocatePool file buffer - Out of Resources\r\n");
}

// Each copy-out reads its own area into runtime-services pool, and only
// what lies inside the loaded driver and within the area's built room: a
// packaging tool's Size never reads past the driver file.
TEST_F(FlashDriverTest, EmbeddedAreaCopyOutStaysInsideTheDriver) {
  LoadDriver();
  auto &block = Global<DRIVER_DATA_BLOCK>("gDriverDataBlock");
  const EFI_LOADED_IMAGE_PROTOCOL *image = driver_->LoadedImage();
  const uintptr_t image_end = reinterpret_cast<uintptr_t>(image->ImageBase) + image->ImageSize;
  using CopyOut = BOOLEAN(EFIAPI *)(VOID **, UINTN *);
  struct Case {
    const char *name;
    CopyOut op;
    EMBEDDED_DATA_AREA *area;
    UINT8 *data;
  } cases[] = {
      {"BIOS image (7)", protocol_->GetEmbeddedBiosImage, &block.BiosArea, block.BiosData},
      {"settings text (8)", protocol_->GetEmbeddedIniImage, &block.IniArea, block.IniData},
      {"EC image (9)", protocol_->GetEmbeddedEcImage, &block.EcArea, block.EcData},
  };
  for (uint8_t fill = 1; const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const Case &other : cases) other.area->Size = 0;
    memset(c.data, fill, 8);
    c.area->Size = 8;
    VOID *buffer = nullptr;
    UINTN size = 0;
    ASSERT_TRUE(c.op(&buffer, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + 8),
              std::vector<uint8_t>(8, fill++));
    auto found = platform_.FindAllocation(buffer);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->pool);
    EXPECT_EQ(found->type, EfiRuntimeServicesData);
    platform_.BootServices()->FreePool(buffer);

    // A size reaching one byte past the driver's image.
    c.area->Size = static_cast<UINT32>(image_end - reinterpret_cast<uintptr_t>(c.data) + 1);
    size_t blocks = platform_.PoolBlocksInUse();
    size = 0;
    EXPECT_FALSE(c.op(&buffer, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
    c.area->Size = 0;
  }
  // The settings area holds no more than its built room, whatever capacity
  // was patched in.
  block.IniArea.Capacity = 0x100000;
  block.IniArea.Size = EMBEDDED_INI_CAPACITY + 1;
  VOID *buffer = nullptr;
  UINTN size = 0;
  EXPECT_FALSE(protocol_->GetEmbeddedIniImage(&buffer, &size));
}

// Without a firmware and with an image that holds nothing, every slot answers
// its failure value; the display names default to the caller's.
TEST_F(FlashDriverTest, SlotsWithoutFirmwareOrImageAnswerTheirFailureValue) {
  LoadDriver();
  FLASH_SERVICE_PROTOCOL *p = protocol_;
  UINT8 image[16] = {};
  UINT8 info[1024] = {};
  UINT32 size = 0;
  EXPECT_EQ(p->ShellUpdate(image, sizeof image), EFI_UNSUPPORTED);
  EXPECT_EQ(p->GetNewImagePlatformInfo(image, sizeof image, info), EFI_UNSUPPORTED);
  EXPECT_EQ(p->RunSecureUpdate(image, sizeof image, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_FALSE(p->GetOnboardBiosImage(nullptr, &size));
  EXPECT_FALSE(p->IsSecureImageCheck(image, sizeof image));
  CHAR16 name_out[8] = u"x", version_out[8] = u"y";
  p->GetPlatformDisplayInfo(const_cast<CHAR16 *>(u"A"), const_cast<CHAR16 *>(u"B"), name_out, version_out);
  EXPECT_EQ(Str(name_out), u"A");
  EXPECT_EQ(Str(version_out), u"B");
}

}  // namespace
