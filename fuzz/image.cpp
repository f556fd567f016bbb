// Images: the version data table with its model name and version strings,
// the version rules against the running platform, RBU and secure containers,
// region images, and the new-image check that places an image (and an EC
// part in front of it) into the image buffer, asking the firmware's region
// map when a region is selected.
// Input: a 16-bit word of switches (bits below), the interface version the
// platform reports, a 32-bit ROM size (0: the image's own size), the image.
#include "flashdrv/update/image.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image_check.h"
#include "flashdrv/update/secure.h"
#include "flashdrv/update/version.h"
#include "fuzz/fuzz_support.h"

namespace {

// The switches the image checks read, one input bit each.
UINT8 FUNCTIONAL_SWITCH::*const kSwitches[] = {
    &FUNCTIONAL_SWITCH::VerifyChecksum,
    &FUNCTIONAL_SWITCH::SkipModelCheck,
    &FUNCTIONAL_SWITCH::CheckModelName,
    &FUNCTIONAL_SWITCH::CheckVersion,
    &FUNCTIONAL_SWITCH::AllowSameVersionUpdate,
    &FUNCTIONAL_SWITCH::Bios,
    &FUNCTIONAL_SWITCH::ME,
    &FUNCTIONAL_SWITCH::DESC,
    &FUNCTIONAL_SWITCH::UpdateEcWithBios,
    &FUNCTIONAL_SWITCH::VersionCheckByBios,
    &FUNCTIONAL_SWITCH::EnableVersionFormat,
    &FUNCTIONAL_SWITCH::MultiModelName,
    &FUNCTIONAL_SWITCH::GbE,
    &FUNCTIONAL_SWITCH::PlatformData,
};
constexpr uint16_t kSecureImageBit = 1u << 15;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::FlashBench &bench = fuzz::FlashBench::Get();
  fuzz::Input in(data, size);
  uint16_t bits = in.U16();
  uint16_t interface_version = in.U16();
  uint32_t rom_size = in.U32();
  std::vector<uint8_t> image = in.Rest();
  if (rom_size == 0) rom_size = static_cast<uint32_t>(image.size());
  // The caller's image in a block of exactly its size.
  UINT32 image_size = static_cast<UINT32>(image.size());
  std::unique_ptr<UINT8[]> copy(new UINT8[image.size() + 1]);
  if (!image.empty()) memcpy(copy.get(), image.data(), image.size());

  FUNCTIONAL_SWITCH &sw = bench.Var<FUNCTIONAL_SWITCH>("g_sFunctionalSwitch");
  const FUNCTIONAL_SWITCH saved = sw;
  for (size_t i = 0; i < sizeof kSwitches / sizeof kSwitches[0]; i++) sw.*kSwitches[i] = (bits >> i) & 1;
  bool regions = sw.Bios || sw.ME || sw.DESC || sw.GbE || sw.PlatformData;
  uint8_t *out = bench.FirmwareBuffer(sizeof(PLATFORM_INFO_TEXT));

  bench.Run([&] {
    bench.Var<BOOLEAN>("SecureImage") = (bits & kSecureImageBit) != 0;
    bench.protocol->IsSecureImageCheck(copy.get(), image_size);
    bench.protocol->GetNewImagePlatformInfo(copy.get(), image_size, out);
    const PLATFORM_INFO_TEXT &current = bench.Var<PLATFORM_INFO_TEXT>("CurrentPlatformInfo");
    bench.Fn<decltype(CheckNewRomFVPlatformInfo)>("CheckNewRomFVPlatformInfo")(
        copy.get(), image_size, interface_version, current.ModelName, current.ModelVersion, &sw);
    CHAR16 names[4][PLATFORM_INFO_CHARS] = {};
    bench.protocol->GetPlatformDisplayInfo(names[0], names[1], names[2], names[3]);

    bench.Var<UINT8 *>("InputImage") = copy.get();
    bench.Var<UINT32>("InputImageSize") = image_size;
    if (regions) bench.Fn<decltype(InitialSmi)>("InitialSmi")(FALSE);
    bench.Fn<decltype(NewROMFileCheck)>("NewROMFileCheck")(rom_size, image_size);
    bench.Fn<decltype(FuncVorta_16h)>("FuncVorta_16h")(TRUE, 0);
    bench.Var<UINT8>("SmiInitialized") = 0;
    bench.Var<UINT8 *>("InputImage") = nullptr;
    bench.Var<UINT32>("InputImageSize") = 0;
  });
  sw = saved;
  bench.NextInput();
  return 0;
}
