// Caller input through the formatter: caller text under the driver's string
// conversions into buffers of every size, centred on lines of every width,
// and printed on the console through the short and the long print.
// Input: a format choice, a buffer size in bytes, a line width, then the text
// (UTF-16; its bytes also serve as the ASCII text).
#include "flashdrv/core/driver.h"
#include "fuzz/fuzz_support.h"

namespace {

using FormatFn = UINTN(CHAR16 *, UINTN, const CHAR16 *, ...);
using FormatAsciiFn = UINTN(CHAR8 *, UINTN, const CHAR8 *, ...);
using CenterFn = CHAR16 *(UINT16, const CHAR16 *);
using PrintFn = UINTN(const CHAR16 *, ...);
using PrintLongFn = VOID(const CHAR16 *, ...);

// Formats the driver writes caller or image text with; their conversions
// take (CHAR16, ASCII, CHAR16, CHAR16) texts in this order.
const CHAR16 *const kFormats[] = {u"%s", u"pwcFDName - %s\n", u"[%s]\r\n", u"%-20s|%a|%s", u"%s%a%s%s", u"%10s %5a"};
// ASCII formats, each taking a CHAR16 and an ASCII text.
const CHAR8 *const kAsciiFormats[] = {"%s%a", "%-30s.%a", "%s", "[%s] %10a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::FlashBench &bench = fuzz::FlashBench::Get();
  fuzz::Input in(data, size);
  uint8_t choice = in.Byte();
  size_t buffer_bytes = in.U16() % 1024;
  uint16_t width = in.Byte();
  std::vector<uint8_t> rest = in.Rest();
  std::u16string text(rest.size() / 2, u'\0');
  if (!text.empty()) memcpy(text.data(), rest.data(), text.size() * 2);
  std::string ascii(rest.begin(), rest.end());

  auto format = bench.Fn<FormatFn>("FormatString");
  auto format_ascii = bench.Fn<FormatAsciiFn>("FormatAsciiString");
  auto center = bench.Fn<CenterFn>("CenterText");
  auto print = bench.Fn<PrintFn>("ConsolePrint");
  auto print_long = bench.Fn<PrintLongFn>("ConsolePrintLong");
  const CHAR16 *f = kFormats[choice % (sizeof kFormats / sizeof kFormats[0])];
  const CHAR8 *fa = kAsciiFormats[(choice >> 4) % (sizeof kAsciiFormats / sizeof kAsciiFormats[0])];
  bench.Run([&] {
    // Buffers of exactly the size the driver is told.
    std::unique_ptr<CHAR16[]> out(new CHAR16[buffer_bytes / 2 + 1]);
    format(out.get(), buffer_bytes & ~size_t{1}, f, text.c_str(), ascii.c_str(), text.c_str(), text.c_str());
    std::unique_ptr<CHAR8[]> out_ascii(new CHAR8[buffer_bytes + 1]);
    format_ascii(out_ascii.get(), buffer_bytes, fa, text.c_str(), ascii.c_str());
    CHAR16 *centred = center(width, text.c_str());
    if (centred != nullptr) bench.platform.BootServices()->FreePool(centred);
    print(f, text.c_str(), ascii.c_str(), text.c_str(), text.c_str());
    print_long(f, text.c_str(), ascii.c_str(), text.c_str(), text.c_str());
  });
  bench.NextInput();
  return 0;
}
