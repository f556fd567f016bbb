// Firmware answers: a hostile firmware fills every buffer and register the
// flash service returns (10h with its filter record, 11h, 12h, 13h, 14h, 17h,
// 1Ch, 1Eh, 21h, 41h, 44h, 45h, the registers of 48h and 4Ch) from the
// input; when the input is used up the firmware model answers the rest. Input: a byte of steps (firmware_steps.h),
// then the answers in call order.
#include "fuzz/firmware_steps.h"
#include "vplatform/firmware/hostile_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vp::FirmwareConfig config = fuzz::FirmwareHarnessConfig();
  fuzz::FlashBench &bench = fuzz::FlashBench::Get(&config);
  static vp::HostileFirmware *hostile = new vp::HostileFirmware(bench.platform, *bench.firmware);
  fuzz::Input in(data, size);
  uint8_t steps = in.Byte();
  std::vector<uint8_t> answers = in.Rest();
  uint8_t *rom = (steps & fuzz::kStepReadRom) ? bench.FirmwareBuffer(fuzz::kRomBytes) : nullptr;
  uint8_t *image = (steps & fuzz::kStepSecure) ? bench.FirmwareBuffer(fuzz::SecureImageBytes(steps)) : nullptr;
  bench.Run([&] {
    hostile->Answer(answers.data(), answers.size());
    fuzz::RunFirmwareSteps(bench, steps, rom, image);
  });
  bench.NextInput();
  return 0;
}
