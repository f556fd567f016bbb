// Caller input: a platform.ini text handed to LoadSettings, or the same text
// left in the settings variable by an earlier program. Its [MULTI_FD]
// entries are matched right after, probing PCI and I/O.
// First byte: bit 0 = through the variable.
#include "flashdrv/core/driver.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/switch.h"
#include "fuzz/fuzz_support.h"

namespace {
// The settings variable's vendor GUID {382AF2BB-FFFF-ABCD-AAEE-CCE099338877}.
const EFI_GUID kSettingsVariableGuid = {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::FlashBench &bench = fuzz::FlashBench::Get();
  fuzz::Input in(data, size);
  bool variable = in.Byte() & 1;
  std::vector<uint8_t> text = in.Rest();
  auto reset_switch = bench.Fn<decltype(InitialFunctionalSwitch)>("InitialFunctionalSwitch");
  auto reset_ini = bench.Fn<decltype(ResetPlatformIniSettings)>("ResetPlatformIniSettings");
  bench.Run([&] {
    reset_switch(FALSE);
    reset_ini();
    if (variable) {
      bench.platform.SetVariable(u"FlashINISettings", kSettingsVariableGuid,
                                 EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, text);
      bench.protocol->LoadSettings(nullptr, nullptr);
    } else {
      // The caller's text in a block of exactly its size.
      std::unique_ptr<CHAR8[]> copy(new CHAR8[text.size() + 1]);
      if (!text.empty()) memcpy(copy.get(), text.data(), text.size());
      UINT32 length = static_cast<UINT32>(text.size());
      bench.protocol->LoadSettings(copy.get(), &length);
      if (length > text.size()) fuzz::Finding("LoadSettings reports a text longer than the caller's");
    }
  });
  bench.NextInput();
  return 0;
}
