// A freshly loaded flashdrv on a fresh virtual platform, for every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "flashdrv/core/driver.h"
#include "flashdrv/core/embedded.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/switch.h"
#include "tests/support/leak_guard.h"
#include "vplatform/platform.h"

namespace test {

inline const EFI_GUID kFlashServiceGuid = FLASH_SERVICE_PROTOCOL_GUID;
inline const EFI_GUID kComponentNameGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;

class FlashDriverTest : public ::testing::Test {
 protected:
  // Loads the driver; tests that prepare the platform first call it themselves.
  void LoadDriver() {
    driver_ = platform_.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    ASSERT_TRUE(driver_);
    protocol_ = static_cast<FLASH_SERVICE_PROTOCOL *>(platform_.LocateProtocol(kFlashServiceGuid));
  }

  template <class T>
  T &Global(const char *name) {
    return *driver_->Var<T>(name);
  }
  FUNCTIONAL_SWITCH &Switch() { return Global<FUNCTIONAL_SWITCH>("g_sFunctionalSwitch"); }

  // A host directory served as a volume, and the log opened in it at `level`
  // through the driver's own log routines.
  std::filesystem::path OpenLog(UINT8 level) {
    log_dir_ = std::filesystem::temp_directory_path() /
               ("flashdrv-log-" + std::to_string(::getpid()) + "-" + std::to_string(++log_counter_));
    std::filesystem::remove_all(log_dir_);
    std::filesystem::create_directories(log_dir_);
    EFI_HANDLE volume = platform_.AddVolume(log_dir_.string());
    protocol_->SetLogLocation(platform_.CreateImageHandle(volume), const_cast<CHAR16 *>(u"\\"));
    DRV(*driver_, LogSetLevel)(level);
    DRV(*driver_, LogSetPath)(u"TarvenFlash.Log", TRUE);
    EXPECT_TRUE(DRV(*driver_, LogOpen)(TRUE)) << platform_.ConsoleUtf8();
    return log_dir_ / "TarvenFlashDriver.Log";
  }

  static std::string ReadFile(const std::filesystem::path &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    return text;
  }

  // A test whose driver deliberately keeps something after its unload says
  // so here, with the reason; the end-of-test check is then skipped.
  void AllowLeftovers(const char *why) { leftovers_allowed_ = why; }

  void TearDown() override {
    CheckNothingLeftBehind();
    if (!log_dir_.empty()) std::filesystem::remove_all(log_dir_);
  }

  // Buffers the test itself took from the platform; released before the
  // end-of-test check.
  virtual void ReleaseTestBuffers() {}

  // Every test ends as the shell does: it unloads a driver that is still
  // loaded, and then pool, pages and open files are back to where they were
  // before the test. A run that ended in a reset or a hang is exempt: the
  // machine restarts (or never returns) with the driver's work cut short.
  void CheckNothingLeftBehind() {
    if (driver_ && !driver_->DeadLooped() && !driver_->Hung() &&
        platform_.HandleProtocol(driver_->ImageHandle(), kComponentNameGuid) != nullptr) {
      EXPECT_EQ(driver_->Unload(), EFI_SUCCESS);
    }
    ReleaseTestBuffers();
    if (leftovers_allowed_ != nullptr || (driver_ && (driver_->DeadLooped() || driver_->Hung()))) return;
    start_.ExpectBack(platform_);
  }

  vp::Platform platform_;
  std::unique_ptr<vp::LoadedDriver> driver_;
  FLASH_SERVICE_PROTOCOL *protocol_ = nullptr;
  std::filesystem::path log_dir_;
  static inline int log_counter_ = 0;
  const char *leftovers_allowed_ = nullptr;
  const PlatformUsage start_ = PlatformUsage::Of(platform_);
};

}  // namespace test
