// Caller input: the command line checked against the firmware's command
// filter record (operation 21), and the usage text printed under that filter.
// Input: a length byte and the filter data the firmware reports, then the
// command line as UTF-16.
#include "flashdrv/core/driver.h"
#include "flashdrv/features/command_filter.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::FlashBench &bench = fuzz::FlashBench::Get();
  fuzz::Input in(data, size);
  std::vector<uint8_t> filter = in.Bytes(in.Byte());
  bool usage = in.Byte() & 1;
  std::vector<uint8_t> rest = in.Rest();
  std::u16string line(rest.size() / 2, u'\0');
  if (!line.empty()) memcpy(line.data(), rest.data(), line.size() * 2);
  auto platform_status = bench.Fn<BOOLEAN()>("FuncVorta_10h");
  bench.config.command_filter.reset();
  bench.firmware->Config().command_filter = filter;
  bench.Run([&] {
    platform_status();
    std::unique_ptr<CHAR16[]> copy(new CHAR16[line.size() + 1]);
    if (!line.empty()) memcpy(copy.get(), line.data(), line.size() * 2);
    copy[line.size()] = 0;
    std::unique_ptr<CHAR16[]> refused(new CHAR16[REFUSED_OPTION_BYTES / sizeof(CHAR16)]());
    bench.protocol->ChkFilterTblArgv(copy.get(), refused.get());
    if (usage) {
      // Keys for the usage pages; those left over serve the next input.
      while (bench.platform.PendingKeys() < 64) bench.platform.PushKey(u' ');
      bench.protocol->DisplayUsage();
    }
  });
  bench.NextInput();
  return 0;
}
