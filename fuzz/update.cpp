// A whole update (operation 1) on a fuzzed image: container checks, the
// new-image check, the model and version rules, and the write path the
// image leads to (block by block, or PFAT when the firmware's PFAT service
// takes the image). Input: a byte of switches (bits below), then the image.
#include "flashdrv/core/driver.h"
#include "fuzz/fuzz_support.h"

namespace {

enum : uint8_t {
  kPfatService = 1 << 0,  // the firmware has a PFAT service for this image
  kFlashAll = 1 << 1,
  kVerifyChecksum = 1 << 2,
  kEcWithBios = 1 << 3,
  kSkipModelCheck = 1 << 4,
  kCompareBeforeWrite = 1 << 5,
  kVerifyAfterWrite = 1 << 6,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vp::FirmwareConfig board = fuzz::SmallBoard();
  fuzz::FlashBench &bench = fuzz::FlashBench::Get(&board);
  bench.KeepImageBuffers();
  bench.RestoreParts();
  fuzz::Input in(data, size);
  uint8_t bits = in.Byte();
  std::vector<uint8_t> image = in.Rest();
  if (bits & kPfatService)
    bench.firmware->Config().pfat = vp::PfatServiceConfig{image, fuzz::kSmallRomBase};
  else
    bench.firmware->Config().pfat.reset();
  // The caller's image where the firmware can reach it (the partial flash
  // writes from it).
  uint8_t *copy = bench.FirmwareBuffer(image.size());
  if (!image.empty()) memcpy(copy, image.data(), image.size());

  auto initialize = bench.Fn<decltype(Initialize)>("Initialize");
  FUNCTIONAL_SWITCH &sw = bench.Var<FUNCTIONAL_SWITCH>("g_sFunctionalSwitch");
  bench.Run([&] {
    // Initialize: the settings and the load-time queries of a fresh load
    // (the image buffers are the bench's, handed back cleared).
    initialize(bench.platform.SystemTable());
    sw.Confirm = 0;
    sw.FlashAll = (bits & kFlashAll) != 0;
    sw.VerifyChecksum = (bits & kVerifyChecksum) != 0;
    sw.UpdateEcWithBios = (bits & kEcWithBios) != 0;
    sw.SkipModelCheck = (bits & kSkipModelCheck) != 0;
    sw.CompareBeforeWrite = (bits & kCompareBeforeWrite) != 0;
    sw.VerifyAfterWrite = (bits & kVerifyAfterWrite) != 0;
    if (bench.protocol->InitialSmi()) bench.protocol->ShellUpdate(copy, static_cast<UINT32>(image.size()));
    bench.Var<UINT8>("SmiInitialized") = 0;
  });
  bench.NextInput();
  return 0;
}
