// The secure paths on a small board: a whole operation 1 (the 48h and 4Ch
// probes, the signed container's checks and its BIOS and EC areas, the
// capsule handed over as a piece list, the OEM validate-then-flash cycle or
// the normal write after it) and operation 6 (the separate secure update:
// the region or whole-ROM checks of the unpacked image, the block write, an
// EC image after it). The answers of 48h and 4Ch (AL, AH, ECX), and with a
// switch those of the region map (17h, with its buffer), come from the input;
// the firmware model answers every other call, and those too once the
// answers are used up.
// Input: a 16-bit word of switches (bits below), the size of the EC image
// operation 6 takes from the end of the image (32 bits), the number of answer
// bytes (16 bits) and the answers in call order, then the image.
#include "flashdrv/update/secure.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/core/embedded.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/update/image.h"
#include "fuzz/fuzz_support.h"
#include "vplatform/firmware/hostile_firmware.h"

namespace {

enum : uint16_t {
  kSecureUpdate = 1 << 0,       // operation 6, else operation 1
  kCapsuleService = 1 << 1,     // the firmware offers 48h
  kOemService = 1 << 2,         // the firmware offers 4Ch
  kEcWithBios = 1 << 3,         // an EC image leads the BIOS image
  kBiosRegion = 1 << 4,         // the image is the BIOS region
  kGbeRegion = 1 << 5,          // the image is the GbE region
  kNoModelCheck = 1 << 6,       // the firmware approves the image page by page (1Bh)
  kEmbeddedEcArea = 1 << 7,     // the driver carries an EC area: a given EC image is flashed
  kImageInPool = 1 << 8,        // the caller's image in its pool above 4 GB
  kProgressBar = 1 << 9,        // EC flashing in blocks with progress
  kHostileRegionMap = 1 << 10,  // the region map's answers come from the input too
  kMeRegion = 1 << 11,
  kDescRegion = 1 << 12,
  kPdrRegion = 1 << 13,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vp::FirmwareConfig board = [] {
    vp::FirmwareConfig c = fuzz::SmallBoard();
    c.capsule_action = 3;
    c.oem_action = 3;
    return c;
  }();
  fuzz::FlashBench &bench = fuzz::FlashBench::Get(&board);
  static vp::HostileFirmware *hostile = new vp::HostileFirmware(bench.platform, *bench.firmware);
  FUNCTIONAL_SWITCH &sw = bench.Var<FUNCTIONAL_SWITCH>("g_sFunctionalSwitch");
  DRIVER_DATA_BLOCK &block = bench.Var<DRIVER_DATA_BLOCK>("gDriverDataBlock");
  static const FUNCTIONAL_SWITCH loaded = sw;
  static const UINT32 loaded_ec_area = block.EcArea.Size;

  fuzz::Input in(data, size);
  uint16_t bits = in.U16();
  uint32_t ec_size = in.U32();
  std::vector<uint8_t> answers = in.Bytes(in.U16());
  std::vector<uint8_t> image = in.Rest();
  uint32_t image_size = static_cast<uint32_t>(image.size());
  uint32_t ec = (bits & kSecureUpdate) ? std::min<uint32_t>(ec_size, image_size) : 0;

  bench.KeepImageBuffers();
  bench.RestoreParts();
  bench.firmware->Config().secure_capsule = (bits & kCapsuleService) != 0;
  bench.firmware->Config().oem_secure_flash = (bits & kOemService) != 0;
  // The caller's image: in its pool in a block of exactly its size, or
  // below 4 GB where the firmware reaches it in place.
  uint8_t *copy = nullptr;
  EFI_BOOT_SERVICES *bs = bench.platform.BootServices();
  if (bits & kImageInPool) {
    void *pool = nullptr;
    if (bs->AllocatePool(EfiBootServicesData, std::max<size_t>(image.size(), 1), &pool) != EFI_SUCCESS)
      fuzz::Finding("the bench cannot allocate the caller's image");
    copy = static_cast<uint8_t *>(pool);
  } else {
    copy = bench.FirmwareBuffer(image.size());
  }
  if (!image.empty()) memcpy(copy, image.data(), image.size());

  auto initialize = bench.Fn<decltype(Initialize)>("Initialize");
  bench.Run([&] {
    // The state a fresh load has: the load-time switches and queries, no
    // secure platform or image seen yet.
    sw = loaded;
    initialize(bench.platform.SystemTable());
    bench.Var<BOOLEAN>("SecurePlatform") = FALSE;
    bench.Var<BOOLEAN>("SecureImage") = FALSE;
    bench.Var<BOOLEAN>("OemSecureFlashMode") = FALSE;
    bench.Var<UINT32>("EcImageSize") = 0;
    bench.Var<BOOLEAN>("EcImagePresent") = FALSE;
    block.EcArea.Size = (bits & kEmbeddedEcArea) ? 0x100 : 0;
    bench.Var<PLATFORM_INI_SETTINGS>("PlatformIniSettings").Progress_Bar = (bits & kProgressBar) ? 1 : 0;
    sw.Confirm = 0;
    sw.UpdateEcWithBios = (bits & kEcWithBios) != 0;
    sw.Bios = (bits & kBiosRegion) != 0;
    sw.GbE = (bits & kGbeRegion) != 0;
    sw.ME = (bits & kMeRegion) != 0;
    sw.DESC = (bits & kDescRegion) != 0;
    sw.PlatformData = (bits & kPdrRegion) != 0;
    sw.CheckModelName = (bits & kNoModelCheck) ? 0 : 1;
    hostile->Only((bits & kHostileRegionMap) ? std::set<uint8_t>{0x48, 0x4C, 0x17} : std::set<uint8_t>{0x48, 0x4C});
    hostile->Answer(answers.data(), answers.size());
    if (bits & kSecureUpdate) {
      bench.protocol->RunSecureUpdate(copy, image_size - ec, ec != 0 ? copy + image_size - ec : nullptr, ec);
    } else if (bench.protocol->InitialSmi()) {
      bench.protocol->ShellUpdate(copy, image_size);
    }
    // A session left open ends, as the next program's start would find it;
    // the kept copy of the image goes, as at unload.
    bench.protocol->FuncVorta_16h(TRUE, 0);
    bench.Var<UINT8>("SmiInitialized") = 0;
    UINT8 *&kept = bench.Var<UINT8 *>("SecureInputCopy");
    if (kept != nullptr) bs->FreePool(kept);
    kept = nullptr;
    bench.Var<UINT32>("SecureInputCopySize") = 0;
  });
  block.EcArea.Size = loaded_ec_area;
  if (bits & kImageInPool) bs->FreePool(copy);
  bench.NextInput();
  return 0;
}
