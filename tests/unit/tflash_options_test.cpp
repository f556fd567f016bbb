// The shell flash utility's command line: which words are options, what each
// sets in the settings record, and which lines are refused and why.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tflash/options.h"

namespace {

// Returned behind a unique_ptr so that the record and the words its pointers lead into stay at one
// address for as long as the test reads them.
struct Parsed {
  bool ok;
  TFLASH_OPTIONS options;
  std::vector<std::u16string> words;  // keeps the words the options point into
};

// Always puts the program name first as argv[0], then splits only at single spaces, with no
// quoting. Runs of blanks give no empty words: for "A  B", at=0 gives "A", at=2 finds end=2 and
// adds nothing, and at=3 gives "B".
std::vector<std::u16string> Split(const std::u16string &line) {
  std::vector<std::u16string> words = {u"tflash.efi"};
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(u' ', at);
    if (end == std::u16string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The argv pointers are taken from p->words after the words are stored there. Pointers taken from
// a local copy would dangle once Parse returns.
std::unique_ptr<Parsed> Parse(const std::u16string &line) {
  auto p = std::make_unique<Parsed>();
  p->words = Split(line);
  std::vector<CHAR16 *> argv;
  for (auto &w : p->words) argv.push_back(w.data());
  p->ok = TflashParseArguments(argv.size(), argv.data(), &p->options);
  return p;
}

// A fixed baseline with several fields set to 1 or to non-zero counts, so that options which clear
// a field (-AC, -N, -DC, -DI) show up as changes. The {} initialiser zeroes the whole record,
// padding included, so before and after match byte for byte.
FUNCTIONAL_SWITCH Defaults() {
  FUNCTIONAL_SWITCH s = {};
  s.StructVersion = FUNCTIONAL_SWITCH_VERSION;
  s.CheckAC = 1;
  s.Reboot = 1;
  s.ShowModelName = s.ShowVersion = 1;
  s.CompareBeforeWrite = 1;
  s.SMIErrorRetryCount = 5;
  s.SMIErrorRetryDelay = 100;
  s.VerifyErrorRetryCount = 3;
  return s;
}

// Every byte of the record that the line changed, as offset -> new value.
std::map<size_t, uint8_t> Changes(const std::u16string &line) {
  // Both records start from Defaults(), so only bytes that TflashApplyOptions touched differ.
  // Multi-byte fields appear byte by byte in memory order. For example, -RT:7,2 stores 2 ms as
  // 2000 µs = 0x07D0, which gives D0 at +0 and 07 at +1.
  auto p = Parse(line);
  EXPECT_TRUE(p->ok) << std::string(line.begin(), line.end());
  FUNCTIONAL_SWITCH before = Defaults(), after = Defaults();
  TflashApplyOptions(&p->options, &after);
  std::map<size_t, uint8_t> changes;
  auto *a = reinterpret_cast<const uint8_t *>(&before);
  auto *b = reinterpret_cast<const uint8_t *>(&after);
  for (size_t i = 0; i < sizeof before; ++i)
    if (a[i] != b[i]) changes[i] = b[i];
  return changes;
}

// The byte offset of a record field. FlashType + n addresses entry n of its per-type bytes.
#define AT(field) offsetof(FUNCTIONAL_SWITCH, field)

// A case lists only the bytes that end up different from the baseline. "-AC -ACB" turns CheckAC
// back on, so only CheckDC remains. In -E:1000,2000,FFF81000, the low byte of each value is 00,
// the same as the baseline, so only bytes +1 and up are listed.
TEST(TflashOptions, EachOptionSetsTheFieldsItNames) {
  struct Case {
    std::u16string line;
    std::map<size_t, uint8_t> changes;
  };
  const Case cases[] = {
      {u"A.ROM -AB", {{AT(CheckDC), 1}}},
      {u"A.ROM -AC", {{AT(CheckAC), 0}}},
      {u"A.ROM -AC -ACB", {{AT(CheckDC), 1}}},  // AC back on, battery on
      {u"A.ROM -ALL", {{AT(FlashAll), 1}}},
      {u"A.ROM -B -FM -FV -FD",
       {{AT(FlashType) + 0, 1}, {AT(FlashType) + 1, 1}, {AT(FlashType) + 2, 1}, {AT(FlashType) + 3, 1}}},
      {u"A.ROM -FE -FL -FP -FN",
       {{AT(FlashType) + 4, 1}, {AT(FlashType) + 5, 1}, {AT(FlashType) + 0x0F, 1}, {AT(FlashType) + 0x10, 1}}},
      {u"A.ROM -FT:1F -ft:0xfe", {{AT(FlashType) + 0x1F, 1}, {AT(FlashType) + 0xFE, 1}}},
      {u"A.ROM -BIOS -GbE -ME -DESC -PDR",
       {{AT(Bios), 1}, {AT(GbE), 1}, {AT(ME), 1}, {AT(DESC), 1}, {AT(PlatformData), 1}}},
      {u"A.ROM -C -DC -DI",
       {{AT(ClearCMOS), 1}, {AT(CompareBeforeWrite), 0}, {AT(ShowModelName), 0}, {AT(ShowVersion), 0}}},
      {u"A.ROM -E:1000,2000,FFF81000",
       {{AT(UpdateFSA), 1},
        {AT(UpdateOffset) + 1, 0x10},
        {AT(UpdateSize) + 1, 0x20},
        {AT(UpdateAddress) + 1, 0x10},
        {AT(UpdateAddress) + 2, 0xF8},
        {AT(UpdateAddress) + 3, 0xFF}}},
      {u"A.ROM -EC", {{AT(UpdateEc), 1}}},
      {u"A.ROM -ECB", {{AT(UpdateEcWithBios), 1}}},
      {u"A.ROM -ECP", {{AT(UpdateEcWithPercentage), 1}}},
      {u"A.ROM -ECBP", {{AT(UpdateEcWithBiosAndPercentage), 1}}},
      {u"A.ROM -MC -U -V", {{AT(SkipModelCheck), 1}, {AT(Confirm), 1}, {AT(VerifyChecksum), 1}}},
      {u"A.ROM -N", {{AT(Reboot), 0}}},
      {u"A.ROM -S", {{AT(Reboot), 0}, {AT(Shutdown), 1}}},
      {u"A.ROM -S -R", {}},  // the last final action wins
      {u"-PQ", {{AT(QueryProtectMap), 1}}},
      {u"-PR", {{AT(QueryRegionMap), 1}}},
      // Retries and a delay given in milliseconds, kept in microseconds.
      {u"A.ROM -RT:7,2",
       {{AT(SMIErrorRetryCount), 7}, {AT(SMIErrorRetryDelay), 0xD0}, {AT(SMIErrorRetryDelay) + 1, 0x07}}},
      {u"A.ROM -VRT:300", {{AT(VerifyErrorRetryCount), 0x2C}, {AT(VerifyErrorRetryCount) + 1, 0x01}}},
      // Case, '/' and the mode options change no setting.
      {u"/bios a.rom /pbi:B.FD", {{AT(Bios), 1}}},
      {u"-G SAVE.ROM", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(Changes(c.line), c.changes) << std::string(c.line.begin(), c.line.end());
}

// FilterWords holds only the option words, joined by one blank in input order, with file names
// left out. A file after -G is the save file wherever -G stands. -? still records NEW.ROM as the
// image.
TEST(TflashOptions, ModesFilesAndFilterWords) {
  struct Case {
    std::u16string line;
    TFLASH_MODE mode;
    std::u16string image, save, package, filter;
  };
  const Case cases[] = {
      {u"NEW.ROM -BIOS -N", TflashModeUpdate, u"NEW.ROM", u"", u"", u"-BIOS -N"},
      {u"-N NEW.ROM", TflashModeUpdate, u"NEW.ROM", u"", u"", u"-N"},
      {u"PACK.BIN -PBI:B.FD", TflashModeUpdate, u"PACK.BIN", u"", u"B.FD", u"-PBI:B.FD"},
      {u"-? NEW.ROM", TflashModeHelp, u"NEW.ROM", u"", u"", u"-?"},
      {u"/h", TflashModeHelp, u"", u"", u"", u"/h"},
      {u"-G", TflashModeSave, u"", u"", u"", u"-G"},
      {u"-G OLD.ROM", TflashModeSave, u"", u"OLD.ROM", u"", u"-G"},
      {u"OLD.ROM -g", TflashModeSave, u"", u"OLD.ROM", u"", u"-g"},
      {u"-PQ -PR", TflashModeQuery, u"", u"", u"", u"-PQ -PR"},
      {u"-E:0,10,FFFFFFF0 PART.BIN", TflashModeUpdate, u"PART.BIN", u"", u"", u"-E:0,10,FFFFFFF0"},
  };
  for (const Case &c : cases) {
    auto p = Parse(c.line);
    std::string line(c.line.begin(), c.line.end());
    ASSERT_TRUE(p->ok) << line;
    const TFLASH_OPTIONS &o = p->options;
    EXPECT_EQ(o.Mode, c.mode) << line;
    EXPECT_EQ(std::u16string(o.ImageFile ? o.ImageFile : u""), c.image) << line;
    EXPECT_EQ(std::u16string(o.SaveFile ? o.SaveFile : u""), c.save) << line;
    EXPECT_EQ(std::u16string(o.PackageName ? o.PackageName : u""), c.package) << line;
    EXPECT_EQ(std::u16string(o.FilterWords), c.filter) << line;
  }
}

// ErrorWord names the word at fault, or nothing for TflashNoImageFile. In "A.ROM -G B.ROM" the
// name after -G is the save file, so A.ROM is the extra one. A mode conflict always names -G,
// whichever option comes first.
TEST(TflashOptions, RefusedLinesNameTheWord) {
  struct Case {
    std::u16string line;
    TFLASH_PARSE_ERROR error;
    std::u16string word;
  };
  const Case cases[] = {
      {u"NEW.ROM -X", TflashUnknownOption, u"-X"},
      {u"NEW.ROM -BIOSX", TflashUnknownOption, u"-BIOSX"},
      {u"-? -X", TflashUnknownOption, u"-X"},
      {u"NEW.ROM -E", TflashUnknownOption, u"-E"},
      {u"NEW.ROM -E:", TflashBadNumber, u"-E:"},
      {u"NEW.ROM -E:0,100", TflashBadNumber, u"-E:0,100"},                      // a field missing
      {u"NEW.ROM -E:0,100,0,5", TflashBadNumber, u"-E:0,100,0,5"},              // one too many
      {u"NEW.ROM -E:0,0,FFF00000", TflashBadNumber, u"-E:0,0,FFF00000"},        // nothing to write
      {u"NEW.ROM -E:0,1000,FFFFF001", TflashBadNumber, u"-E:0,1000,FFFFF001"},  // past 4 GB
      {u"NEW.ROM -E:FFFFF001,1000,0", TflashBadNumber, u"-E:FFFFF001,1000,0"},  // past the end of any file
      {u"NEW.ROM -E:0G,10,0", TflashBadNumber, u"-E:0G,10,0"},
      {u"NEW.ROM -E:123456789,10,0", TflashBadNumber, u"-E:123456789,10,0"},  // more than 32 bits
      {u"NEW.ROM -FT:FF", TflashBadNumber, u"-FT:FF"},                        // the record has 255 types
      {u"NEW.ROM -FT:", TflashBadNumber, u"-FT:"},
      {u"NEW.ROM -RT:256,1", TflashBadNumber, u"-RT:256,1"},
      {u"NEW.ROM -RT:5", TflashBadNumber, u"-RT:5"},
      {u"NEW.ROM -RT:5,4294968", TflashBadNumber, u"-RT:5,4294968"},  // microseconds overflow 32 bits
      {u"NEW.ROM -RT:5,-1", TflashBadNumber, u"-RT:5,-1"},
      {u"NEW.ROM -VRT:4294967296", TflashBadNumber, u"-VRT:4294967296"},
      {u"NEW.ROM -VRT:x", TflashBadNumber, u"-VRT:x"},
      {u"NEW.ROM -PBI:", TflashBadNumber, u"-PBI:"},
      {u"-BIOS", TflashNoImageFile, u""},
      {u"", TflashNoImageFile, u""},
      {u"A.ROM B.ROM", TflashExtraFile, u"B.ROM"},
      {u"A.ROM -G B.ROM", TflashExtraFile, u"A.ROM"},
      {u"-G B.ROM -PQ", TflashModeConflict, u"-G"},
      {u"-PR -G", TflashModeConflict, u"-G"},
  };
  for (const Case &c : cases) {
    auto p = Parse(c.line);
    std::string line(c.line.begin(), c.line.end());
    EXPECT_FALSE(p->ok) << line;
    EXPECT_EQ(p->options.Error, c.error) << line;
    EXPECT_EQ(std::u16string(p->options.ErrorWord ? p->options.ErrorWord : u""), c.word) << line;
  }
}

// Each word "-FT:0x0000000d" has 14 characters and a valid type, so 63 of them joined by 62 blanks
// make 944 characters of filter text. The parse must refuse on length alone rather than pass on a
// shortened list.
TEST(TflashOptions, FilterWordsStayWithinWhatThePlatformChecks) {
  std::u16string line = u"A.ROM";
  for (int i = 0; i < 63; ++i) line += u" -FT:0x0000000" + std::u16string(1, u'0' + i % 10);
  auto p = Parse(line);
  EXPECT_FALSE(p->ok);
  EXPECT_EQ(p->options.Error, TflashLineTooLong);
}

// Unlike Split above, this splitter drops leading and trailing blanks and tabs, keeps blanks
// inside quotes, and turns "" into an empty word.
TEST(TflashOptions, LoadOptionsSplitAtBlanksAndKeepQuotedBlanks) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  const Case cases[] = {
      {u"tflash.efi NEW.ROM -N", {u"tflash.efi", u"NEW.ROM", u"-N"}},
      {u"  tflash.efi\t -G  \"MY SAVE.ROM\"  ", {u"tflash.efi", u"-G", u"MY SAVE.ROM"}},
      {u"", {}},
      {u"a \"\" b", {u"a", u"", u"b"}},
  };
  for (const Case &c : cases) {
    // The splitter writes terminators into the text it splits and the argv entries point into it,
    // so each case works on its own copy.
    std::u16string buffer = c.line;
    CHAR16 *argv[8] = {};
    // The capacity passed is the size of argv. The count returned is at most that capacity, as the
    // last check shows.
    UINTN count = TflashSplitCommandLine(buffer.data(), argv, 8);
    std::vector<std::u16string> words(argv, argv + count);
    EXPECT_EQ(words, c.words) << std::string(c.line.begin(), c.line.end());
  }
  // With room for only three words, the splitter stops after "c" and returns the full capacity.
  // TflashMain relies on this when it passes TFLASH_MAX_ARGS + 1 and treats a count above
  // TFLASH_MAX_ARGS as a line that is too long.
  std::u16string many = u"a b c d e";
  CHAR16 *argv[3] = {};
  EXPECT_EQ(TflashSplitCommandLine(many.data(), argv, 3), 3u);
  EXPECT_EQ(std::u16string(argv[2]), u"c");
}

}  // namespace
