// The formatter, console output, hex dump, text centring, log path and level,
// and the string and memory routines, called by name in a loaded driver.
#include "flashdrv/core/output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flashdrv/core/driver.h"
#include "flashdrv/core/strings.h"
#include "tests/support/driver_output.h"
#include "tests/support/log_volume.h"
#include "vplatform/platform.h"

namespace {

using FormatFn = decltype(output_abi::FormatString);

// Fixture that loads the host build of the driver afresh for each test and reaches its functions
// and variables by name; every test here starts from a driver that has just run its entry point.
class OutputTest : public ::testing::Test {
 protected:
  // The console is cleared after the load so that what the entry point printed does not show up in
  // ConsoleText comparisons.
  void SetUp() override {
    driver_ = platform_.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    // The load reports that this platform has no ACPI tables; the tests look at what follows.
    platform_.ClearConsole();
  }

  // Valid only after SetUp has stored the loaded driver.
  vp::LoadedDriver &D() { return *driver_; }
  // Reads the driver's wide LogPath variable up to its terminating zero and copies it into a
  // u16string.
  std::u16string LogPath() { return D().Var<CHAR16>("LogPath"); }
  UINT8 LogLevel() { return *D().Var<UINT8>("LogLevel"); }

  // platform_ is declared before driver_, so driver_ is destroyed first, while the platform it was
  // loaded into still exists.
  vp::Platform platform_;
  std::unique_ptr<vp::LoadedDriver> driver_;
};

// Calls the formatter with a 256-character buffer and returns the text up to its terminator. The
// size passed is in bytes (512 here), which is the unit FormatString takes, as the capacity test
// below shows. The arguments are forwarded with the exact types the case gives them.
template <class... Args>
std::u16string Run(FormatFn *format, const char16_t *text, Args... args) {
  CHAR16 buffer[256];
  // The 0xAB fill makes characters the formatter leaves unwritten non-zero, so they cannot pass
  // for a terminator.
  std::memset(buffer, 0xAB, sizeof buffer);
  format(buffer, sizeof buffer, text, args...);
  return buffer;
}

// Arguments are passed at the width their conversion takes, as driver code must.
#define F(...) [](FormatFn *f) { return Run(f, __VA_ARGS__); }

// %g prints the three leading fields as 8, 4 and 4 hex digits and the eight bytes as 4 and 12
// digits: 530D4469-5683-4EAD-AF79-54D1882B8A35.
const EFI_GUID kGuid = {0x530D4469, 0x5683, 0x4EAD, {0xAF, 0x79, 0x54, 0xD1, 0x88, 0x2B, 0x8A, 0x35}};
// EFI_TIME fields in order: 2024-03-07 09:05:01. %t shows it as "03/07/2024  09:05", and
// FormatTimeStamp shows it as "2024/03/07 09:05:01".
const EFI_TIME kTime = {2024, 3, 7, 9, 5, 1, 0, 0, 0, 0, 0};

// Each case carries its own call, so it can pass arguments of any type and count to the same
// formatter.
struct FormatCase {
  std::u16string expected;
  std::function<std::u16string(FormatFn *)> call;
};

// Some results are not printf's: %-5d gives "42" with no trailing blanks, %X pads to 16 digits,
// and %40d stops at 29 columns (28 blanks and "1").
const FormatCase kFormatCases[] = {
    // Line feeds become CR LF; a CR already in front of one is kept.
    {u"a\r\nb", F(u"a\nb")},
    {u"a\r\r\nb", F(u"a\r\nb")},
    // Decimal: 32 bits zero-extended unless 'l'.
    {u"4294967295", F(u"%d", 0xFFFFFFFFu)},
    {u"   42", F(u"%5d", 42u)},
    {u"42", F(u"%-5d", 42u)},
    {u"00042", F(u"%05d", 42u)},
    {u"42", F(u"%-05d", 42u)},
    {u"7 7", F(u"%+d % d", 7u, 7u)},
    {u"   7", F(u"%*d", 4u, 7u)},
    {u"1,234,567", F(u"%,d", 1234567u)},
    {u"999", F(u"%,d", 999u)},
    {u"1,234,567,890,123", F(u"%,ld", 1234567890123ULL)},
    {u"-42", F(u"%ld", (INT64)-42)},
    {u"-00042", F(u"%06ld", (INT64)-42)},
    {u"-9223372036854775808", F(u"%ld", (INT64)(1ULL << 63))},
    {std::u16string(28, u' ') + u"1", F(u"%40d", 1u)},  // numbers take 29 columns at most
    // Hexadecimal, upper-case for 'x' too.
    {u"FF", F(u"%x", 255u)},
    {u"000A", F(u"%04x", 10u)},
    {u"123456789ABCDEF0", F(u"%lx", 0x123456789ABCDEF0ULL)},
    {u"0000000000001234", F(u"%X", 0x1234u)},
    {u"FEDCBA9876543210", F(u"%lX", 0xFEDCBA9876543210ULL)},
    // Mixed widths keep later arguments in place.
    {u"1 2 3", F(u"%d %lx %d", 1u, 2ULL, 3u)},
    // Strings: blanks after the text up to the width.
    {u"ab|", F(u"%s|", u"ab")},
    {u"ab   |", F(u"%5s|", u"ab")},
    {u"xy    |", F(u"%-6a|", "xy")},
    {u"<null string>", F(u"%a", (const CHAR8 *)nullptr)},
    {u"<null string>", F(u"%s", (const CHAR16 *)nullptr)},
    {u"Z", F(u"%c", (UINT32)u'Z')},
    // GUID and time.
    {u"530D4469-5683-4EAD-AF79-54D1882B8A35", F(u"%g", &kGuid)},
    {u"03/07/2024  09:05", F(u"%t", &kTime)},
    // Status names; others as their low 32 bits in 16 digits.
    {u"Success", F(u"%r", EFI_SUCCESS)},
    {u"Warning Buffer Too Small", F(u"%r", EFI_WARN_BUFFER_TOO_SMALL)},
    {u"Not Found", F(u"%r", EFI_NOT_FOUND)},
    {u"Protocol Error", F(u"%r", EFI_PROTOCOL_ERROR)},
    // The error bit lies above the low 32 bits only where UINTN has 64.
    {sizeof(UINTN) == 8 ? u"0000000000000019" : u"0000000080000019", F(u"%r", EFI_INCOMPATIBLE_VERSION)},
    {u"0000000012345678", F(u"%r", (EFI_STATUS)0x12345678)},
    {u"000000000000000E", F(u"%r", (EFI_STATUS)14)},
    // Anything else stands for itself; a format may end inside a conversion.
    {u"100%", F(u"100%%")},
    {u"q", F(u"%q")},
    {u"100", F(u"100%")},
    {u"50", F(u"50%-0l")},
};

// The formatter is looked up in the loaded driver once, then every case calls it.
TEST_F(OutputTest, FormatStringConversions) {
  auto *format = DRV_OUTPUT(D(), FormatString);
  for (const FormatCase &c : kFormatCases) {
    EXPECT_EQ(c.call(format), c.expected);
  }
}

// Every status the %r conversion names, as the driver's texts show them.
TEST_F(OutputTest, EveryStatusName) {
  auto *format = DRV_OUTPUT(D(), FormatString);
  // The 64-character buffer holds the longest name, "Warning Buffer Too Small" (24 characters),
  // and the 16-digit fallback.
  const struct {
    EFI_STATUS status;
    const char16_t *name;
  } names[] = {
      {0, u"Success"},
      {1, u"Warning Unknown Glyph"},
      {2, u"Warning Delete Failure"},
      {3, u"Warning Write Failure"},
      {4, u"Warning Buffer Too Small"},
      {EFI_ERROR_BIT | 0x01, u"Load Error"},
      {EFI_ERROR_BIT | 0x02, u"Invalid Parameter"},
      {EFI_ERROR_BIT | 0x03, u"Unsupported"},
      {EFI_ERROR_BIT | 0x04, u"Bad Buffer Size"},
      {EFI_ERROR_BIT | 0x05, u"Buffer Too Small"},
      {EFI_ERROR_BIT | 0x06, u"Not Ready"},
      {EFI_ERROR_BIT | 0x07, u"Device Error"},
      {EFI_ERROR_BIT | 0x08, u"Write Protected"},
      {EFI_ERROR_BIT | 0x09, u"Out of Resources"},
      {EFI_ERROR_BIT | 0x0A, u"Volume Corrupt"},
      {EFI_ERROR_BIT | 0x0B, u"Volume Full"},
      {EFI_ERROR_BIT | 0x0C, u"No Media"},
      {EFI_ERROR_BIT | 0x0D, u"Media changed"},
      {EFI_ERROR_BIT | 0x0E, u"Not Found"},
      {EFI_ERROR_BIT | 0x0F, u"Access Denied"},
      {EFI_ERROR_BIT | 0x10, u"No Response"},
      {EFI_ERROR_BIT | 0x11, u"No mapping"},
      {EFI_ERROR_BIT | 0x12, u"Time out"},
      {EFI_ERROR_BIT | 0x13, u"Not started"},
      {EFI_ERROR_BIT | 0x14, u"Already started"},
      {EFI_ERROR_BIT | 0x15, u"Aborted"},
      {EFI_ERROR_BIT | 0x16, u"ICMP Error"},
      {EFI_ERROR_BIT | 0x17, u"TFTP Error"},
      {EFI_ERROR_BIT | 0x18, u"Protocol Error"},
      // Neither a warning nor an error of the table: its low 32 bits.
      {5, u"0000000000000005"},
      {EFI_ERROR_BIT | 0x19, sizeof(UINTN) == 8 ? u"0000000000000019" : u"0000000080000019"},
  };
  for (const auto &n : names) {
    CHAR16 buffer[64];
    format(buffer, sizeof buffer, u"%r", n.status);
    EXPECT_EQ(std::u16string(buffer), n.name) << std::hex << n.status;
  }
}

// FormatString takes its capacity in bytes and returns the characters written plus the terminator,
// so "42" returns 3.
TEST_F(OutputTest, FormatStringStopsAtCapacityAndCountsTerminator) {
  auto *format = DRV_OUTPUT(D(), FormatString);
  CHAR16 buffer[8];
  EXPECT_EQ(format(buffer, sizeof buffer, u"%d", 42u), 3u);
  EXPECT_EQ(std::u16string(buffer), u"42");

  std::memset(buffer, 0xAB, sizeof buffer);
  // 10 bytes give 5 CHAR16 slots: 4 characters and the terminator, so 5 is returned. buffer[5]
  // keeping its fill shows nothing was written past the capacity.
  EXPECT_EQ(format(buffer, 10, u"abcdefgh"), 5u);  // 5 characters of room, terminator included
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(buffer[5], 0xABAB);

  // A line feed that no longer fits with its CR is dropped whole.
  EXPECT_EQ(format(buffer, 8, u"ab\ncd"), 3u);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  EXPECT_EQ(format(buffer, 8, u"%s", u"abcdef"), 4u);
  EXPECT_EQ(std::u16string(buffer), u"abc");

  buffer[0] = u'x';
  // 1 byte is less than one CHAR16, so not even a terminator is written and 0 is returned.
  EXPECT_EQ(format(buffer, 1, u"abc"), 0u);
  EXPECT_EQ(buffer[0], u'x');
}

// Unlike FormatString, the ASCII form returns the character count without the terminator: 15 for
// the 15 characters of "wide-narrow 5\r\n" in 16 bytes. %s still reads a wide string and %a a
// narrow one.
TEST_F(OutputTest, FormatAsciiString) {
  auto *format = DRV_OUTPUT(D(), FormatAsciiString);
  CHAR8 buffer[16];
  EXPECT_EQ(format(buffer, sizeof buffer, "%s-%a %d\n", u"wide", "narrow", 5u), 15u);
  EXPECT_STREQ(buffer, "wide-narrow 5\r\n");
  // 6 bytes hold "Not F" and its terminator; the return is 5.
  EXPECT_EQ(format(buffer, 6, "%r", EFI_NOT_FOUND), 5u);
  EXPECT_STREQ(buffer, "Not F");

  // The format is widened up to 320 characters and so is the result.
  std::string long_format(400, 'x');
  std::vector<CHAR8> large(1000);
  EXPECT_EQ(format(large.data(), large.size(), long_format.c_str()), 320u);
}

// ConsolePrint returns 320 but shows 319 characters, so its buffer holds 320 including the
// terminator. ConsolePrintLong prints the whole 1000-character text.
TEST_F(OutputTest, ConsolePrintCutsAtItsBufferAndLongPrintDoesNot) {
  std::u16string text(1000, u'x');
  text[999] = u'E';
  EXPECT_EQ(DRV_OUTPUT(D(), ConsolePrint)(u"%s", text.c_str()), 320u);
  EXPECT_EQ(platform_.ConsoleText(), text.substr(0, 319));

  platform_.ClearConsole();
  // Taken after ClearConsole so that any pool ConsolePrintLong allocates must be freed again by
  // the time it returns.
  const size_t blocks = platform_.PoolBlocksInUse();
  DRV_OUTPUT(D(), ConsolePrintLong)(u"<%s>\n", text.c_str());
  EXPECT_EQ(platform_.ConsoleText(), u"<" + text + u">\r\n");
  // A long print reaches the console in pieces: no text event may exceed 300 characters.
  for (const vp::ConsoleEvent &event : platform_.ConsoleEvents()) {
    if (event.kind == vp::ConsoleEvent::kText) EXPECT_LE(event.text.size(), 300u);
  }
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);

  // With no console left, ConsolePrint still returns the formatted count: 3 characters plus the
  // terminator.
  platform_.RemoveConsole();
  EXPECT_EQ(DRV_OUTPUT(D(), ConsolePrint)(u"abc"), 4u);
}

// SetTime fixes the clock the driver reads. Each stamp is a pool string, never null, even when
// both flags are FALSE, and FreePoolAndNull also clears the caller's pointer.
TEST_F(OutputTest, FormatTimeStamp) {
  platform_.SetTime(kTime);
  auto *stamp = DRV(D(), FormatTimeStamp);
  auto *free_pool = DRV(D(), FreePoolAndNull);
  struct {
    BOOLEAN date, time;
    const char16_t *expected;
  } cases[] = {{TRUE, TRUE, u"2024/03/07 09:05:01"},
               {TRUE, FALSE, u"2024/03/07"},
               {FALSE, TRUE, u"09:05:01"},
               {FALSE, FALSE, u""}};
  for (const auto &c : cases) {
    CHAR16 *text = stamp(c.date, c.time);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), c.expected);
    free_pool((VOID **)&text);
    EXPECT_EQ(text, nullptr);
  }
}

// Each line is centred in width-1 columns and followed by "\n". The larger half of the padding
// goes on the left: at width 10, "cdef" leaves 5 blanks, 3 before and 2 after. CR LF also ends a
// line, empty lines are dropped, longer lines are clipped to width-1, and the input text is left
// unchanged.
TEST_F(OutputTest, CenterText) {
  auto *center = DRV(D(), CenterText);
  auto *free_pool = DRV(D(), FreePoolAndNull);
  struct {
    UINT16 width;
    const char16_t *text;
    std::u16string expected;
  } cases[] = {
      {80, u"abc", std::u16string(38, u' ') + u"abc" + std::u16string(38, u' ') + u"\n"},
      {10, u"ab\r\ncdef", u"    ab   \n   cdef  \n"},
      {8, u"\n\r\nab\n\n", u"   ab  \n"},
      // A line that does not fit before the line feed is clipped.
      {6, u"abcdefgh\nab", u"abcde\n  ab \n"},
      {6, u"", u""},
      {0, u"abc", u""},
  };
  for (const auto &c : cases) {
    std::u16string text = c.text;
    CHAR16 *block = center(c.width, text.data());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::u16string(block), c.expected) << c.width;
    EXPECT_EQ(text, c.text);
    free_pool((VOID **)&block);
  }
  // A null text gives a null block rather than an empty one.
  EXPECT_EQ(center(80, nullptr), nullptr);
}

// With insertion on, "Driver" goes in before the last '.', unless the name has no dot or its only
// dot comes first. An empty name keeps the previous path, which is why the last case expects the
// path from the case before it.
TEST_F(OutputTest, LogSetPathInsertsDriverBeforeTheExtension) {
  std::u16string directory = u"\\logs\\";
  // end() + 1 takes the u16string's terminating zero along, so LogDirectory ends where the copied
  // text does.
  std::copy(directory.begin(), directory.end() + 1, D().Var<CHAR16>("LogDirectory"));
  auto *set_path = DRV(D(), LogSetPath);
  struct {
    const char16_t *name;
    BOOLEAN insert;
    const char16_t *expected;
  } cases[] = {
      {u"TarvenFlash.Log", TRUE, u"\\logs\\TarvenFlashDriver.Log"},
      {u"TarvenFlash.Log", FALSE, u"\\logs\\TarvenFlash.Log"},
      {u"NoDot", TRUE, u"\\logs\\NoDot"},
      {u".hidden", TRUE, u"\\logs\\.hidden"},
      {u"a.b.c", TRUE, u"\\logs\\a.bDriver.c"},
      {u"x.", TRUE, u"\\logs\\xDriver."},
      {u"", TRUE, u"\\logs\\xDriver."},  // an empty name leaves the path alone
  };
  for (const auto &c : cases) {
    set_path(c.name, c.insert);
    EXPECT_EQ(LogPath(), c.expected) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }

  // A path longer than its buffer is cut, not overrun.
  std::u16string deep(500, u'd');
  std::copy(deep.begin(), deep.end() + 1, D().Var<CHAR16>("LogDirectory"));
  // 500 directory characters plus "TarvenFlash" make 511, and the path stops there, inside the
  // inserted "Driver".
  set_path(u"TarvenFlash.Log", TRUE);
  EXPECT_EQ(LogPath(), deep + u"TarvenFlash");
}

// Each level from 0 to 4 is stored as given. A rejected level returns FALSE and leaves the stored
// one alone, so 4 remains after 5 and 0xFF.
TEST_F(OutputTest, LogSetLevelAcceptsZeroToFour) {
  auto *set_level = DRV(D(), LogSetLevel);
  for (UINT8 level = 0; level <= 4; level++) {
    EXPECT_TRUE(set_level(level));
    EXPECT_EQ(LogLevel(), level);
  }
  EXPECT_FALSE(set_level(5));
  EXPECT_FALSE(set_level(0xFF));
  EXPECT_EQ(LogLevel(), 4);
}

// ------------------------------------------------------------------ hex dump

class HexDumpTest : public OutputTest {
 protected:
  // ASSERT in SetUp ends the test if the log cannot be opened at detail level, which LogHexDump
  // needs in order to write.
  void SetUp() override {
    OutputTest::SetUp();
    ASSERT_TRUE(volume_.OpenLog(D(), LOG_LEVEL_DETAIL));
  }
  std::string Dump(const std::vector<UINT8> &data) {
    DRV(D(), LogHexDump)(data.data(), (UINT32)data.size());
    return volume_.Read();
  }
  // A derived-class member, so it is built after the base's platform_ that it is given.
  test::LogVolume volume_{platform_};
};

std::vector<UINT8> Counting(size_t n) {
  std::vector<UINT8> data(n);
  for (size_t i = 0; i < n; i++) data[i] = (UINT8)i;
  return data;
}

// A full row is the offset, two blanks, 16 bytes in 47 characters with '-' after the eighth, five
// blanks and the characters. The one-byte row fills 2+46+4 = 52 columns, the same as 47+5, so the
// character column lines up.
TEST_F(HexDumpTest, SeventeenBytes) {
  EXPECT_EQ(Dump(Counting(17)),
            "0000:  00 01 02 03 04 05 06 07-08 09 0A 0B 0C 0D 0E 0F     ................\r\r\n"
            "0010:  10" +
                std::string(46, ' ') + "    .\r\r\n");
}

// Bytes from 0x20 to 0x7A stand for themselves, and 0x1F, 0x7B and 0xFF become '.'. The '%' passes
// through the log unchanged, not taken as a conversion.
TEST_F(HexDumpTest, PrintableBytesStandForThemselves) {
  EXPECT_EQ(Dump({0x1F, 0x20, 0x41, 0x7A, 0x7B, 0x25, 0xFF}),
            "0000:  1F 20 41 7A 7B 25 FF" + std::string(28, ' ') + "    . Az.%.\r\r\n");
}

// 256 bytes end in one empty "\r\n" line, and "\r\n\r\n" appears nowhere else.
TEST_F(HexDumpTest, EmptyLineAfterEvery256Bytes) {
  const std::string text = Dump(Counting(256));
  EXPECT_EQ(text.substr(text.size() - 5), "\r\r\n\r\n");
  EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);
}

// getline drops each '\n', so data rows end in "\r\r" and empty lines read as "\r". Rows are
// checked one by one for their offset and their trailing characters.
TEST_F(HexDumpTest, LargeDumpIsWholeAndInOrder) {
  const size_t size = 5000;  // many pieces of the log's buffer
  std::vector<UINT8> data(size, 'A');
  std::istringstream lines(Dump(data));
  std::string line;
  size_t offset = 0;
  size_t empty = 0;
  while (std::getline(lines, line)) {
    if (line == "\r") {
      empty++;
      continue;
    }
    char expected[8];
    snprintf(expected, sizeof expected, "%04zX:", offset);
    ASSERT_EQ(line.substr(0, 5), expected);
    // 5000 = 312*16 + 8, so the last row carries only 8 'A's.
    const size_t count = std::min<size_t>(16, size - offset);
    ASSERT_EQ(line.substr(line.size() - count - 2), std::string(count, 'A') + "\r\r");
    offset += 16;
  }
  // 313 rows advance the offset to 313*16 = 5008, and integer division gives 5000/256 = 19 empty
  // lines.
  EXPECT_EQ(offset, 5008u);
  EXPECT_EQ(empty, size / 256);
}

// Trace is below detail level, so the dump writes nothing.
TEST_F(HexDumpTest, NothingBelowDetailLevel) {
  DRV(D(), LogSetLevel)(LOG_LEVEL_TRACE);
  EXPECT_EQ(Dump(Counting(32)), "");
}

// ----------------------------------------------------------- string routines

TEST_F(OutputTest, MemoryRoutines) {
  alignas(8) UINT8 a[32];
  alignas(8) UINT8 b[32];
  std::memset(a, 0x11, sizeof a);
  std::memcpy(b, a, sizeof b);
  // CompareMemory returns the difference of the first unequal bytes: 0x11-0x15 = -4.
  auto *compare = DRV(D(), CompareMemory);
  EXPECT_EQ(compare(a, b, 32), 0);
  b[13] = 0x15;  // inside the second 64-bit word
  // Swapping the arguments flips the sign.
  EXPECT_EQ(compare(a, b, 32), -4);
  EXPECT_EQ(compare(b, a, 32), 4);
  EXPECT_EQ(compare(a + 1, b + 1, 31), -4);  // bytewise path
  EXPECT_EQ(compare(a, b, 13), 0);
  b[13] = 0x01;
  // 0x11-0x01 = 0x10, and 0x11-0xF1 = -0xE0: bytes are read unsigned, so 0xF1 counts as larger.
  EXPECT_EQ(compare(a, b, 32), 0x10);  // bytes compare unsigned
  b[13] = 0xF1;
  EXPECT_EQ(compare(a, b, 32), 0x11 - 0xF1);

  // Overlap works in both directions. Copying 5 bytes forward by 2 gives "ababcdeh", and copying 5
  // bytes back from offset 3 gives "bcdehdeh".
  auto *copy = DRV(D(), CopyMemory);
  UINT8 text[] = "abcdefgh";
  copy(text + 2, text, 5);
  EXPECT_STREQ((char *)text, "ababcdeh");
  copy(text, text + 3, 5);
  EXPECT_STREQ((char *)text, "bcdehdeh");
  DRV(D(), SetMemory)(text, 3, 'z');
  EXPECT_STREQ((char *)text, "zzzehdeh");
}

// The block must be zeroed boot-services data. Freeing it clears the pointer, and the second call
// on that null pointer must not count as an invalid free.
TEST_F(OutputTest, PoolRoutines) {
  const size_t blocks = platform_.PoolBlocksInUse();
  auto *block = (UINT8 *)DRV(D(), AllocateZeroPool)(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::vector<UINT8>(block, block + 100), std::vector<UINT8>(100, 0));
  EXPECT_EQ(platform_.FindAllocation(block)->type, EfiBootServicesData);
  DRV(D(), FreePoolAndNull)((VOID **)&block);
  EXPECT_EQ(block, nullptr);
  DRV(D(), FreePoolAndNull)((VOID **)&block);
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
  EXPECT_EQ(platform_.InvalidFrees(), 0u);

  // The next allocation fails and AllocateZeroPool reports it with null.
  platform_.FailPoolAllocations(1);
  EXPECT_EQ(DRV(D(), AllocateZeroPool)(16), nullptr);
}

// StrnCpy terminates after 3 characters even though the target held 'x's, and StrnCat appends at
// most its count.
TEST_F(OutputTest, StringCopyCompareSearch) {
  CHAR16 wide[16] = u"xxxxxxxxxxxxxxx";
  EXPECT_EQ(std::u16string(DRV(D(), StrnCpy)(wide, u"abcdef", 3)), u"abc");
  EXPECT_EQ(std::u16string(DRV(D(), StrnCat)(wide, u"defgh", 2)), u"abcde");
  EXPECT_EQ(std::u16string(DRV(D(), StrCat)(wide, u"fg")), u"abcdefg");
  EXPECT_EQ(DRV(D(), StrLen)(wide), 7u);
  // StrCmp returns the difference of the first unequal characters: 'c'-'d' = -1, and 'c'-0 = 'c'
  // against the shorter string.
  EXPECT_EQ(DRV(D(), StrCmp)(u"abc", u"abd"), -1);
  EXPECT_EQ(DRV(D(), StrCmp)(u"abc", u"ab"), 'c');
  EXPECT_EQ(DRV(D(), StrCmp)(u"abc", u"abc"), 0);
  // AsciiStrCmp reads 0x80 as unsigned, so the result is positive.
  EXPECT_EQ(DRV(D(), AsciiStrCmp)("\x80", "a"), 0x80 - 'a');

  const CHAR16 *haystack = u"aaab-ab";
  EXPECT_EQ(DRV(D(), StrStr)(haystack, u"aab"), haystack + 1);
  EXPECT_EQ(DRV(D(), StrStr)(haystack, u"abc"), nullptr);
  const CHAR8 *narrow_haystack = "x-ab";
  EXPECT_EQ(DRV(D(), AsciiStrStr)(narrow_haystack, "ab"), narrow_haystack + 2);

  CHAR8 narrow[16];
  EXPECT_STREQ(DRV(D(), AsciiStrnCpy)(narrow, "Hello-WORLD", 20), "Hello-WORLD");
  EXPECT_STREQ(DRV(D(), AsciiStrToLower)(narrow), "hello-world");
  CHAR16 upper[] = u"MiXed 9Z";
  EXPECT_EQ(std::u16string(DRV(D(), StrToLower)(upper)), u"mixed 9z");

  CHAR16 padded[] = u"  a b  ";
  EXPECT_EQ(std::u16string(DRV(D(), StrTrim)(padded, u' ')), u"a b");
  CHAR8 only[] = "////";
  EXPECT_STREQ(DRV(D(), AsciiStrTrim)(only, '/'), "");
}

// StrTok and AsciiStrTok each keep their own position, so interleaved calls continue their own
// strings.
TEST_F(OutputTest, TokenizersKeepSeparatePositionsAndStopAtEmptyToken) {
  CHAR16 wide[] = u"a,b;;c";
  CHAR8 narrow[] = "x y";
  auto *tok = DRV(D(), StrTok);
  auto *ascii_tok = DRV(D(), AsciiStrTok);
  EXPECT_EQ(std::u16string(tok(wide, u",;")), u"a");
  EXPECT_STREQ(ascii_tok(narrow, " "), "x");
  EXPECT_EQ(std::u16string(tok(nullptr, u",;")), u"b");
  EXPECT_STREQ(ascii_tok(nullptr, " "), "y");
  // After "b" the next token between the two ';' is empty, and tokenizing stops there and stays
  // stopped.
  EXPECT_EQ(tok(nullptr, u",;"), nullptr);  // ";;" holds an empty token
  EXPECT_EQ(tok(nullptr, u",;"), nullptr);
  EXPECT_EQ(ascii_tok(nullptr, " "), nullptr);

  // A leading separator is an empty first token, so nothing is returned.
  CHAR16 leading[] = u",a";
  EXPECT_EQ(tok(leading, u","), nullptr);
}

// StrReplace works on a pool string through its address. A result that fits is written in place,
// and a longer one moves to a new block and frees the old one.
TEST_F(OutputTest, StrReplaceInPlaceOrInANewBlock) {
  auto *allocate = DRV(D(), AllocateZeroPool);
  auto *replace = DRV(D(), StrReplace);
  // The zeroed allocation supplies the terminator the copy leaves out.
  auto make = [&](const std::u16string &text) {
    auto *s = (CHAR16 *)allocate((text.size() + 1) * 2);
    std::copy(text.begin(), text.end(), s);
    return s;
  };
  const size_t blocks = platform_.PoolBlocksInUse();

  CHAR16 *text = make(u"aXXbXXc");
  CHAR16 *original = text;
  EXPECT_EQ(replace(&text, u"XX", u"-"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"a-b-c");
  EXPECT_EQ(text, original);

  EXPECT_EQ(replace(&text, u"-", u"<=>"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"a<=>b<=>c");
  EXPECT_NE(text, original);
  // The one extra block is the one text now points to.
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks + 1);  // the old block was freed

  original = text;
  EXPECT_EQ(replace(&text, u"none", u"longer text"), EFI_SUCCESS);
  EXPECT_EQ(text, original);
  // An empty search string is rejected.
  EXPECT_EQ(replace(&text, u"", u"x"), EFI_INVALID_PARAMETER);

  platform_.FailPoolAllocations(1);
  // When the larger block cannot be had, the status reports it and the text stays as it was.
  EXPECT_EQ(replace(&text, u"b", u"bbbb"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::u16string(text), u"a<=>b<=>c");

  CHAR8 *narrow = (CHAR8 *)allocate(8);
  std::strcpy(narrow, "a.b");
  EXPECT_EQ(DRV(D(), AsciiStrReplace)(&narrow, ".", "::"), EFI_SUCCESS);
  EXPECT_STREQ(narrow, "a::b");

  DRV(D(), FreePoolAndNull)((VOID **)&text);
  DRV(D(), FreePoolAndNull)((VOID **)&narrow);
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
  EXPECT_EQ(platform_.PoolOverruns(), 0u);
}

// UnicodeToAscii keeps each character's low byte and stops after 4096, returning that count.
TEST_F(OutputTest, ConversionsAreBounded) {
  std::u16string wide(5000, u'\x0141');  // high byte dropped: 'A'
  std::vector<CHAR8> narrow(5000, 'z');
  EXPECT_EQ(DRV(D(), UnicodeToAscii)(wide.c_str(), narrow.data()), 4096u);
  EXPECT_EQ(std::string(narrow.data()), std::string(4096, 'A'));

  // In place, as the log narrows its buffer.
  std::u16string in_place = u"log line\r\n";
  // In place works because byte i is written only after character i, at bytes 2i and 2i+1, has
  // been read.
  DRV(D(), UnicodeToAscii)(in_place.data(), (CHAR8 *)in_place.data());
  EXPECT_STREQ((const char *)in_place.data(), "log line\r\n");

  std::string ascii(300, 'b');
  ascii[0] = (char)0xE9;
  CHAR16 out[300];
  // AsciiToUnicode stops at 255 characters and widens 0xE9 to 0x00E9, without sign extension.
  EXPECT_EQ(DRV(D(), AsciiToUnicode)(ascii.c_str(), out), 255u);
  EXPECT_EQ(out[0], 0xE9);
  EXPECT_EQ(std::u16string(out).size(), 255u);
}

// Only hex digits in either case are accepted, and leading zeros are allowed past the width. More
// significant digits than UINTN holds, an "0x" prefix, a blank or an empty string all give 0.
TEST_F(OutputTest, HexStrToUintn) {
  auto *parse = DRV(D(), HexStrToUintn);
  const std::u16string widest(2 * sizeof(UINTN), u'F'), wider = u"1" + std::u16string(2 * sizeof(UINTN), u'0');
  struct {
    const char16_t *text;
    UINTN value;
  } cases[] = {
      {u"1aF", 0x1AF},
      {u"00000000000000000000FF", 0xFF},
      {widest.c_str(), ~(UINTN)0},
      {wider.c_str(), 0},  // wider than UINTN
      {u"", 0},
      {u"12G", 0},
      {u"0x10", 0},
      {u" 1", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse(c.text), c.value);
  }
}

// A leading '#' becomes '$'. The size includes the terminator, and the return does not:
// "#ROM_PACK" in 5 bytes gives "$ROM" and 4.
TEST_F(OutputTest, BuildSignature) {
  auto *build = DRV(D(), BuildSignature);
  CHAR8 out[16];
  EXPECT_EQ(build(out, sizeof out, "#CMDFILT"), 8u);
  EXPECT_STREQ(out, "$CMDFILT");
  EXPECT_EQ(build(out, 5, "#ROM_PACK"), 4u);
  EXPECT_STREQ(out, "$ROM");
  EXPECT_EQ(build(out, sizeof out, "T#EFI"), 5u);  // only a leading '#' is turned
  EXPECT_STREQ(out, "T#EFI");
}

}  // namespace
