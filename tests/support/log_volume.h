// A host directory served as a volume, a caller image loaded from it, and the
// driver's debug log pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "vplatform/platform.h"

namespace test {

class LogVolume {
 public:
  explicit LogVolume(vp::Platform &platform) {
    char pattern[] = "/tmp/flashdrv-log-XXXXXX";
    dir_ = mkdtemp(pattern);
    volume_ = platform.AddVolume(dir_.string());
    image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    image_.DeviceHandle = volume_;
    image_handle_ = platform.NewHandle();
    platform.InstallProtocol(image_handle_, kLoadedImageGuid, &image_);
  }
  ~LogVolume() { std::filesystem::remove_all(dir_); }

  const std::filesystem::path &Dir() const { return dir_; }
  EFI_HANDLE ImageHandle() const { return image_handle_; }

  std::string Read(const std::string &name = "TarvenFlashDriver.Log") const {
    std::ifstream file(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  void Write(const std::string &name, const std::string &text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Points the driver's log location at the volume root, applies the level
  // and the default name as a settings load does, and opens the log.
  bool OpenLog(vp::LoadedDriver &driver, UINT8 level) const {
    *driver.Var<EFI_HANDLE>("LogImageHandle") = image_handle_;
    CHAR16 *directory = driver.Var<CHAR16>("LogDirectory");
    directory[0] = u'\\';
    directory[1] = 0;
    DRV(driver, LogSetLevel)(level);
    DRV(driver, LogSetPath)(u"TarvenFlash.Log", TRUE);
    return DRV(driver, LogOpen)(TRUE);
  }

  static constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

 private:
  std::filesystem::path dir_;
  EFI_HANDLE volume_ = nullptr;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL image_ = {};
};

}  // namespace test
