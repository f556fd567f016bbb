// `make run`: loads flashdrv on the virtual platform as the shell utility
// would, asks for the utility header and the settings record, and shows what
// the driver answered together with the settings dump from its debug log.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "vplatform/firmware/vorta_firmware.h"
#include "vplatform/platform.h"

namespace {

std::string Narrow(const CHAR16 *text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

}  // namespace

int main() {
  vp::Platform platform;
  // The platform firmware's flash service with its default platform: the
  // driver asks it who the platform is while it loads.
  vp::VortaFirmware firmware(platform, vp::FirmwareConfig{});
  auto driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
  const EFI_GUID service_guid = FLASH_SERVICE_PROTOCOL_GUID;
  auto *service = static_cast<FLASH_SERVICE_PROTOCOL *>(platform.LocateProtocol(service_guid));
  if (service == nullptr) {
    std::cerr << "flashdrv did not install its service protocol\n";
    return 1;
  }

  // Operation 15: the banner of the shell utility.
  CHAR16 title[128] = {}, version[64] = {}, minor[16] = {};
  service->GetShellFlashHeader(title, version, minor);
  std::cout << Narrow(title) << "  " << Narrow(version) << Narrow(minor) << "\n";

  // Operation 3: the running platform as the firmware reported it.
  PLATFORM_INFO_TEXT current = {};
  service->GetCurrentPlatformInfo(&current);
  std::cout << "Platform: " << Narrow(current.ModelName) << "  BIOS " << Narrow(current.ModelVersion) << "\n";

  // The log goes to a directory served as the shell utility's volume.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("flashdrv-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  EFI_HANDLE shell_image = platform.CreateImageHandle(platform.AddVolume(dir.string()));
  service->SetLogLocation(shell_image, const_cast<CHAR16 *>(u"\\"));
  driver->Fn<decltype(LogSetLevel)>("LogSetLevel")(LOG_LEVEL_DETAIL);
  driver->Fn<decltype(LogSetPath)>("LogSetPath")(u"TarvenFlash.Log", TRUE);
  driver->Fn<decltype(LogOpen)>("LogOpen")(TRUE);

  // Operation 13 gives the defaults; writing them back (operation 14) dumps them.
  FUNCTIONAL_SWITCH settings = {};
  settings.StructVersion = 3;
  service->GetInitialFunctionalSwitch(&settings, FALSE);
  service->SetFunctionalSwitch(&settings);

  std::ifstream log(dir / "TarvenFlashDriver.Log", std::ios::binary);
  std::stringstream text;
  text << log.rdbuf();
  std::string dump = text.str();
  // The formatter writes "\r\n" as "\r\r\n"; show plain lines.
  std::string plain;
  for (char c : dump)
    if (c != '\r') plain += c;
  std::cout << plain;
  std::cout << "\nconsole:\n" << platform.ConsoleUtf8() << "\n";

  driver->Unload();
  std::filesystem::remove_all(dir);
  return 0;
}
