// `make run`: loads flashdrv on the virtual platform as the shell utility
// would, asks for the utility header and the settings record, shows what the
// driver answered together with the settings dump from its debug log, then
// updates the platform's BIOS with a test image one version up and sums up
// what the firmware was asked to do.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "tests/support/image_builder.h"
#include "vplatform/firmware/vorta_firmware.h"
#include "vplatform/platform.h"

namespace {

std::string Narrow(const CHAR16 *text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

std::vector<UINTN> progress;
VOID EFIAPI RecordProgress(UINTN percentage) { progress.push_back(percentage); }

const char *StatusName(EFI_STATUS status) {
  return status == EFI_SUCCESS ? "EFI_SUCCESS" : status == EFI_UNSUPPORTED ? "EFI_UNSUPPORTED" : "other error";
}

// Operation 0 opens the flash session, operation 1 writes a ROM-sized image
// of the running model one version up; prints what reached the firmware.
bool UpdateBios(vp::Platform &platform, vp::VortaFirmware &firmware, FLASH_SERVICE_PROTOCOL *service) {
  const uint32_t rom = firmware.RomSize();
  namespace img = test::image;
  img::Bytes bios = img::BiosImage(rom, "VP2K.1.00.06", "VP-2000", 0x40100);
  img::ZeroByteSum(bios, 0x20);
  // The shell utility reads the image into memory below 4 GB.
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  UINTN pages = (rom + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &address);
  memcpy(vp::Phys(address), bios.data(), rom);

  std::cout << "\nBIOS update with a test image (VP-2000, VP2K.1.00.06, " << rom / 1024 << " KB):\n";
  if (!service->InitialSmi()) {
    std::cout << "  InitialSmi failed\n";
    return false;
  }
  std::vector<uint8_t> before = firmware.Flash();
  firmware.ClearRecord();
  service->SetProgressCallback(RecordProgress);
  EFI_STATUS status = service->ShellUpdate(vp::Phys(address), rom);
  platform.BootServices()->FreePages(address, pages);

  size_t bytes = 0;
  for (const vp::FlashWrite &w : firmware.FlashWrites()) bytes += w.size;
  size_t changed = 0;
  for (size_t i = 0; i < rom; i++) changed += before[i] != firmware.Flash()[i];
  bool matches = std::equal(bios.begin(), bios.end(), firmware.Flash().begin());
  std::cout << "  result:      " << StatusName(status) << "\n";
  std::cout << "  written:     " << firmware.FlashWrites().size() << " blocks, " << bytes / 1024 << " KB (" << changed
            << " bytes changed); the part " << (matches ? "now holds" : "does NOT hold") << " the image\n";
  std::cout << "  OEM hook:   ";
  for (const vp::OemHookCall &c : firmware.OemHookCalls())
    std::cout << " phase " << int(c.phase) << " (" << int(c.argument) << ")";
  std::cout << "\n  progress:   ";
  for (UINTN p : progress) std::cout << " " << p << "%";
  std::cout << "\n";
  for (const vp::CompletionCall &c : firmware.Completions())
    std::cout << "  completion:  action " << int(c.action) << " (0 none, 1 shutdown, 2 reboot), clear CMOS "
              << int(c.clear_cmos) << ", finish value " << int(c.finish_value) << " (1 = BIOS flashed)\n";
  return status == EFI_SUCCESS && matches;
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

  bool updated = UpdateBios(platform, firmware, service);

  driver->Unload();
  std::filesystem::remove_all(dir);
  return updated ? 0 : 1;
}
