// Unloading gives back everything the driver kept for its life.
#include <string>

#include "tests/support/firmware_fixture.h"

namespace {

using test::FirmwareTest;

TEST_F(FirmwareTest, UnloadReleasesEveryBlockTheDriverKept) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("flashdrv-unload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  EFI_HANDLE caller = platform_.CreateImageHandle(platform_.AddVolume(dir.string()));
  config_.command_filter = std::vector<uint8_t>(8, 0xFF);
  firmware_ = std::make_unique<vp::VortaFirmware>(platform_, config_);
  const size_t blocks_before = platform_.PoolBlocksInUse();
  const size_t pages_before = platform_.PagesInUse();

  LoadDriver();
  ASSERT_NE(Global<UINT8 *>("CommandFilterTable"), nullptr);
  protocol_->SetLogLocation(caller, const_cast<CHAR16 *>(u"\\"));
  std::string text = "[Log_file]\nFlag=1\nLevel=4\n";
  UINT32 size = UINT32(text.size());
  ASSERT_EQ(protocol_->LoadSettings(text.data(), &size), EFI_SUCCESS);
  ASSERT_NE(Global<CHAR8 *>("g_pbyIniBuffer"), nullptr);
  ASSERT_NE(Global<CHAR16 *>("LogBuffer"), nullptr);
  ASSERT_GT(platform_.OpenFiles(), 0u);

  EXPECT_EQ(driver_->Unload(), EFI_SUCCESS);
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks_before);
  EXPECT_EQ(platform_.PagesInUse(), pages_before);
  EXPECT_EQ(platform_.OpenFiles(), 0u);
  EXPECT_EQ(platform_.PoolOverruns(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
