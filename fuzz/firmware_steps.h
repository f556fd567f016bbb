// The driver's conversation with the firmware that the firmware harness
// runs and its seeds record: the load-time queries, a flash session, the
// region and ROM maps, the extended services, the condition data check and
// the secure flash services (probes, capsule, OEM validate-then-flash).
#pragma once

#include "flashdrv/core/driver.h"
#include "flashdrv/features/cond_data.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image_check.h"
#include "flashdrv/update/secure.h"
#include "fuzz/fuzz_support.h"

namespace fuzz {

// The board of the firmware harness: every function the driver asks has
// something to answer.
inline vp::FirmwareConfig FirmwareHarnessConfig() {
  vp::FirmwareConfig c;
  c.marker_offset = 0x100;
  c.command_filter = std::vector<uint8_t>(8, 0xFF);
  c.protect_areas = {{0x00, 0xFFF80000, 0x10000}, {0x02, 0xFFF90000, 0x8000}};
  c.protect_ranges = {{0xFFFF0000, 0x10000}};
  c.rom_map = {{0x01, 0xFFF80000, 0x10000, 0}, {0x10, 0xFFFA0000, 0x8000, 1}};
  c.extra_data[0x01] = vp::ExtraDataReply{16, 0x10, 0x02, 0x20000, 0, 0x1234};
  c.flash_check = vp::FlashCheckAnswer{};
  c.secure_capsule = true;
  c.oem_secure_flash = true;
  return c;
}

// Step bits of the harness's first input byte; bits 3 to 5 choose the size
// of the image the secure steps hand over.
enum : uint8_t { kStepReadRom = 1, kStepRegions = 2, kStepSecure = 4 };
// The edges of the 512 KB pieces the image is listed in: none, one byte, a
// page, one byte short of a piece, whole pieces and one byte more.
constexpr UINT32 kSecureImageSizes[8] = {0x1000, 0, 1, 0x7FFFF, 0x80000, 0x80001, 0x100000, 0x100001};
inline UINT32 SecureImageBytes(uint8_t steps) { return kSecureImageSizes[(steps >> 3) & 7]; }

// The ROM read of kStepReadRom goes to `rom` (kRomBytes, below 4 GB); the
// secure steps hand over `image` (SecureImageBytes(steps), below 4 GB).
constexpr UINT32 kRomBytes = 0x80000;
inline void RunFirmwareSteps(FlashBench &bench, uint8_t steps, uint8_t *rom, uint8_t *image) {
  auto &smi_initialized = bench.Var<UINT8>("SmiInitialized");
  bench.Var<BOOLEAN>("InitializeSucceeded") = TRUE;
  smi_initialized = 0;
  bench.Fn<decltype(FuncVorta_10h)>("FuncVorta_10h")();
  bench.Fn<decltype(FuncVorta_11h)>("FuncVorta_11h")();
  bench.Fn<decltype(FuncVorta_1Ch)>("FuncVorta_1Ch")();
  bench.Fn<decltype(InitialSmi)>("InitialSmi")(TRUE);
  if (steps & kStepRegions) {
    bench.Fn<decltype(FuncVorta_17h)>("FuncVorta_17h")();
    bench.Fn<decltype(AloneFlashRegionMap)>("AloneFlashRegionMap")(0x80000, 0x1000);
  }
  ROM_MAP_RECORD records[8];
  bench.Fn<decltype(FuncVorta_1Eh)>("FuncVorta_1Eh")(records, 8);
  bench.Fn<decltype(FuncVorta_21h)>("FuncVorta_21h")(0x20000);
  UINT64 value = 0;
  bench.Fn<decltype(FuncVorta_41h)>("FuncVorta_41h")(0x01, 0xFF, 0x1000, &value);
  bench.Fn<decltype(CommonFlashFeatureCheck)>("CommonFlashFeatureCheck")(
      &bench.Var<PLATFORM_INFO_TEXT>("CurrentPlatformInfo"), &bench.Var<PLATFORM_INFO_TEXT>("NewImagePlatformInfo"));
  const char version[] = "VP2K.1.00.06";
  UINT8 verdict = 0;
  bench.Fn<decltype(SMI_CheckCondData)>("SMI_CheckCondData")(COND_DATA_ITEM_BIOS_VERSION, COND_DATA_FORMAT_ASCII,
                                                             sizeof version - 1, version, &verdict);
  if ((steps & kStepReadRom) && rom != nullptr) {
    UINT32 size = kRomBytes;
    bench.Fn<decltype(ReadRomToBuffer)>("ReadRomToBuffer")(rom, &size);
  }
  bench.Fn<decltype(FuncVorta_16h)>("FuncVorta_16h")(TRUE, 0);
  smi_initialized = 0;
  if ((steps & kStepSecure) && image != nullptr) {
    // Last: a flashed image ends with the firmware's shutdown action.
    bench.Var<BOOLEAN>("SecurePlatform") = FALSE;
    bench.Var<BOOLEAN>("OemSecureFlashMode") = FALSE;
    bench.Fn<decltype(IsSecurePlatformCheck)>("IsSecurePlatformCheck")();
    bench.Fn<decltype(IsOemSecurePlatformCheck)>("IsOemSecurePlatformCheck")();
    UINT8 action = 0, continue_allowed = 0;
    bench.Fn<decltype(SMI_SecureCapsuleFlash)>("SMI_SecureCapsuleFlash")(image, SecureImageBytes(steps), &action);
    bench.Fn<decltype(RunOemSecureFlash)>("RunOemSecureFlash")(image, SecureImageBytes(steps), &continue_allowed);
  }
}

}  // namespace fuzz
