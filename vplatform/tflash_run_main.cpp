// `make run`: the shell flash utility on the virtual board. A USB stick (a
// temporary folder) holds tflash and NEW.ROM, a newer BIOS for the board;
// flashdrv is loaded from it, then tflash runs with the given options
// (default: NEW.ROM); every key it waits for is 'y'. Shows the console as the user sees it, the exit status
// and what happened to the flash part.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "flashdrv/include/flash_service.h"
#include "tests/support/image_builder.h"
#include "vplatform/firmware/vorta_firmware.h"
#include "vplatform/platform.h"

namespace {

// The board's ROM with a newer version in its version data table, its bytes
// summing to 0 again through the last one.
std::vector<uint8_t> NewerBios(std::vector<uint8_t> rom, const std::string &version) {
  const std::string marker = "$BVDT";
  auto at = std::search(rom.begin(), rom.end(), marker.begin(), marker.end());
  if (at == rom.end()) return rom;
  test::image::Put(rom, at - rom.begin() + test::image::kBvdtVersion, "$" + version + std::string(1, '\0'));
  test::image::ZeroByteSum(rom, rom.size() - 1);
  return rom;
}

std::vector<uint8_t> ReadHostFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::u16string Widen(const std::string &text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char **argv) {
  namespace fs = std::filesystem;
  std::vector<std::u16string> args = {u"tflash.efi"};
  for (int i = 1; i < argc; ++i) args.push_back(Widen(argv[i]));
  if (args.size() == 1) args.push_back(u"NEW.ROM");

  vp::Platform platform;
  vp::VortaFirmware firmware(platform, vp::FirmwareConfig{});
  const std::vector<uint8_t> before = firmware.Flash();
  const std::vector<uint8_t> image = NewerBios(before, "VP2K.1.00.06");

  fs::path stick = fs::temp_directory_path() / ("tflash-run-" + std::to_string(getpid()));
  fs::create_directories(stick);
  std::ofstream(stick / "NEW.ROM", std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  EFI_HANDLE volume = platform.AddVolume(stick.string());

  std::cout << "FS0:\\> load flashdrv.efi\n";
  auto driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry", volume);
  std::cout << platform.ConsoleUtf8();
  platform.ClearConsole();
  std::cout << "FS0:\\>";
  for (auto &word : args) std::cout << " " << std::string(word.begin(), word.end());
  std::cout << "\n";
  // The keyboard answers 'y' to each question (-U) and page prompt (-?).
  for (int i = 0; i < 4; ++i) platform.PushKey(u'y');
  auto app = platform.StartApplication(vp::ModulePath("tflash_host.so"), "TflashMain", volume, args, u"\\tflash.efi");
  std::cout << platform.ConsoleUtf8() << "\n";

  std::cout << "---\nexit status: 0x" << std::hex << app->EntryStatus() << std::dec
            << (app->Hung() ? " (waited for a key that never came)" : "") << "\n";
  const std::vector<uint8_t> &after = firmware.Flash();
  size_t changed = 0;
  for (size_t i = 0; i < after.size() && i < before.size(); ++i) changed += after[i] != before[i];
  std::cout << "flash part: " << changed << " of " << after.size() << " bytes changed"
            << (after == image ? ", now holds NEW.ROM" : "") << "\n";
  for (auto &entry : fs::directory_iterator(stick))
    if (entry.path().filename() != "NEW.ROM")
      std::cout << "on the stick: " << entry.path().filename().string() << " (" << entry.file_size() << " bytes"
                << (ReadHostFile(entry.path()) == after ? ", equals the flash part" : "") << ")\n";
  app.reset();
  driver->Unload();
  driver.reset();
  fs::remove_all(stick);
  return 0;
}
