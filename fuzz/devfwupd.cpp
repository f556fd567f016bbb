// devfwupd: the external device's answers on the I2C bus (acknowledges,
// refused bytes, every byte read), the NVS area's controller slots and the
// TSC frequency table. Input: the 64-bit TSC frequency (0: no table), the
// NVS slots, then the device's answers in bus order.
#include "fuzz/device_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::DeviceBench &bench = fuzz::DeviceBench::Get();
  fuzz::Input in(data, size);
  uint64_t tsc = in.U32() | uint64_t{in.U32()} << 32;
  std::vector<uint8_t> nvs = in.Bytes(fuzz::DeviceBench::kNvsSlotBytes);
  std::vector<uint8_t> answers = in.Rest();
  bench.Update(tsc, nvs, answers.data(), answers.size());
  return 0;
}
