// tflash on the virtual board: command lines as a user types them, with the
// console text, the exit status, the firmware's calls and the flash part's
// contents afterwards.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Builds the status a run of tflash returns for its numeric exit code: 0 becomes EFI_SUCCESS and
// any other number keeps its value with EFI_ERROR_BIT set, so Code(3) equals the status of a run
// that exits with code 3.
constexpr EFI_STATUS Code(UINT32 code) { return code == 0 ? EFI_SUCCESS : EFI_ERROR_BIT | code; }
// Firmware function numbers as CallCount takes them; the calls of kCompletion are the ones
// Completions() lists with their finish value and action.
constexpr uint8_t kCompletion = 0x16, kBlockWrite = 0x15, kProtectMap = 0x12, kRegionMap = 0x17;

// Each test gets its own empty directory as the stick; files are put on and read back from it, and
// Tflash runs the utility from that directory mounted as a volume.
class TflashTest : public test::FirmwareTest {
 public:
  void SetUp() override {
    // The process id and a per-process counter keep directories of parallel test processes and of
    // successive tests apart; remove_all clears a leftover directory of the same name before it is
    // created again.
    stick_ = fs::temp_directory_path() / ("tflash-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(stick_);
    fs::create_directories(stick_);
  }
  void TearDown() override {
    fs::remove_all(stick_);
    FirmwareTest::TearDown();
  }

  // The temporary ofstream is closed at the end of the statement, so the file is complete before
  // tflash starts; an empty Bytes leaves a zero-length file, which the empty_file case needs.
  void PutFile(const std::string &name, const Bytes &data) {
    std::ofstream(stick_ / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Reads the whole file; a file that cannot be opened gives an empty vector.
  Bytes FileOnStick(const std::string &name) {
    std::ifstream in(stick_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Sorted so a comparison with an expected list does not depend on the order the directory
  // yields.
  std::vector<std::string> StickFiles() {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(stick_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The board's own ROM with another version in its version data table,
  // its bytes summing to 0 again through the last one.
  Bytes BoardBios(const std::string &version) {
    Bytes rom = Firmware().Flash();
    const std::string marker = "$BVDT";
    // Only the first "$BVDT" in the ROM is changed.
    auto at = std::search(rom.begin(), rom.end(), marker.begin(), marker.end());
    EXPECT_NE(at, rom.end());
    // Writes "$", the version and a terminating zero at kBvdtVersion past the marker; this breaks
    // the byte sum, which the next line restores by setting the last byte.
    test::image::Put(rom, at - rom.begin() + test::image::kBvdtVersion, "$" + version + std::string(1, '\0'));
    test::image::ZeroByteSum(rom, rom.size() - 1);
    return rom;
  }

  struct Result {
    EFI_STATUS status;
    std::string console;
    bool hung;
  };
  // Starts tflash from the stick with the words of `line`.
  Result Tflash(const std::string &line) {
    // The volume is added on the first run of a test and reused afterwards, so later runs see
    // files put on the stick in between.
    if (volume_ == nullptr) volume_ = platform_.AddVolume(stick_.string());
    std::vector<std::u16string> words = {u"tflash.efi"};
    size_t at = 0;
    // Splits on single spaces and drops the empty words that repeated spaces leave: "-G SAVED.ROM"
    // gives {tflash.efi, -G, SAVED.ROM}. When find returns npos, min clamps end to the line's
    // size, at becomes size + 1 and the loop ends.
    while (at < line.size()) {
      size_t end = std::min(line.find(' ', at), line.size());
      if (end > at) words.emplace_back(line.begin() + at, line.begin() + end);
      at = end + 1;
    }
    // Cleared so Result.console holds only the text of this run.
    platform_.ClearConsole();
    auto app =
        platform_.StartApplication(vp::ModulePath("tflash_host.so"), "TflashMain", volume_, words, u"\\tflash.efi");
    Result r{app->EntryStatus(), Console(), app->Hung()};
    // Each run of the utility must leave no overrun pool block.
    EXPECT_EQ(platform_.PoolOverruns(), 0u);
    return r;
  }

  // Accessors for the free preparation functions below, which get the fixture by reference.
  vp::FirmwareConfig &Config() { return config_; }
  vp::Platform &Keys() { return platform_; }

  fs::path stick_;
  EFI_HANDLE volume_ = nullptr;
  static inline int count_ = 0;
};

// A command line that ends before anything is written.
struct LineCase {
  const char *what;
  std::string line;
  // Prepares the board (before the driver loads, booted false), then the
  // stick and the keyboard (booted true).
  std::function<void(TflashTest &, bool booted)> prepare;
  EFI_STATUS status;
  std::vector<std::string> console;
  // A lower bound: each listed function must have run at least once, others may have run too.
  std::vector<uint8_t> functions_called;  // firmware functions that must have run
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.what; }

class TflashLineTest : public TflashTest, public ::testing::WithParamInterface<LineCase> {
 public:
  void Prepare(const LineCase &c, bool booted) {
    // A case with no prepare function leaves the board, stick and keyboard as they are.
    if (c.prepare) c.prepare(*this, booted);
  }
};

// The console says why, the exit status tells a script, the flash part keeps
// its contents and no flash session stays open.
TEST_P(TflashLineTest, WritesNothing) {
  const LineCase &c = GetParam();
  // Board settings must be in place before Boot so the driver loads with them; stick files and
  // keys come after.
  Prepare(c, false);
  Boot();
  Prepare(c, true);
  // Taken after the preparation, so only what tflash does is compared.
  const Bytes before = Firmware().Flash();
  // Clears the record so call counts and completions cover only this run.
  Firmware().ClearRecord();
  Result r = Tflash(c.line);
  EXPECT_EQ(r.status, c.status) << r.console;
  EXPECT_FALSE(r.hung);
  for (const std::string &text : c.console)
    EXPECT_NE(r.console.find(text), std::string::npos) << text << "\n" << r.console;
  EXPECT_EQ(Firmware().CallCount(kBlockWrite), 0u);
  EXPECT_TRUE(Firmware().Flash() == before);
  EXPECT_FALSE(Firmware().SessionOpen());
  for (uint8_t function : c.functions_called) EXPECT_GT(Firmware().CallCount(function), 0u) << int(function);
  // A session that was opened is ended without a final action.
  for (const vp::CompletionCall &call : Firmware().Completions()) EXPECT_EQ(call.finish_value, 0);
}

void NoAc(TflashTest &t, bool booted) {
  // AC must be off before the driver loads; the later call does nothing.
  if (!booted) t.Config().ac = 0;
}
void FilterWithoutBios(TflashTest &t, bool booted) {
  if (booted) return;
  // Starts from a filter with every bit set and clears only bit 0 of byte 2.
  std::vector<uint8_t> bitmap(8, 0xFF);
  bitmap[2] &= static_cast<uint8_t>(~0x01);  // byte 2 bit 0: -BIOS
  t.Config().command_filter = bitmap;
}
// 0x1000 bytes is too small for the partial_range case: -E:800,1000 asks for offsets 0x800 to
// 0x1800, past the end at 0x1000.
void SmallImage(TflashTest &t, bool booted) { t.PutFile("NEW.ROM", Bytes(0x1000, 0x5A)); }
void EmptyImage(TflashTest &t, bool booted) { t.PutFile("EMPTY.ROM", {}); }
void NewerImageAndNo(TflashTest &t, bool booted) {
  if (!booted) return;
  // An image whose version differs from the board's, and 'n' queued to answer the confirmation
  // prompt that -U asks.
  t.PutFile("NEW.ROM", t.BoardBios("VP2K.1.00.06"));
  t.Keys().PushKey(u'n');
}
// The medium fails on the image's second 1 MB read: the first MB is in.
void ImageReadFails(TflashTest &t, bool booted) {
  if (!booted) return;
  // 0x180000 bytes take two 1 MB reads; skip=1 lets the first succeed, so only the second fails.
  t.PutFile("NEW.ROM", Bytes(0x180000, 0x5A));
  t.Keys().FailFileReads(1, /*skip=*/1);
}
void AnyKey(TflashTest &t, bool booted) {
  // The usage screen waits for a key, so one is queued.
  if (booted) t.Keys().PushKey(u' ');
}

// Test names come from each case's `what`.
INSTANTIATE_TEST_SUITE_P(
    Lines, TflashLineTest,
    ::testing::Values(
        LineCase{"query_protect_map",
                 "-PQ",
                 nullptr,
                 EFI_SUCCESS,
                 {"TarvenVX3 BIOS Flash Utility  Version 1.2r.00"},
                 {kProtectMap, kCompletion}},
        LineCase{"query_region_map", "/pr", nullptr, EFI_SUCCESS, {}, {kRegionMap, kCompletion}},
        LineCase{"refused_option",
                 "NEW.ROM -N -BIOS",
                 FilterWithoutBios,
                 Code(2),
                 {"Error: Option -BIOS is not allowed on this platform."},
                 {}},
        LineCase{"unknown_option",
                 "NEW.ROM -XYZ",
                 nullptr,
                 EFI_INVALID_PARAMETER,
                 {"Error: Unknown option -XYZ.", "Run tflash /? for the list of options."},
                 {}},
        LineCase{"bad_number",
                 "NEW.ROM -E:1,2",
                 nullptr,
                 EFI_INVALID_PARAMETER,
                 {"Error: Bad value in option -E:1,2.", "Run tflash /? for the list of options."},
                 {}},
        LineCase{"bad_retry_count",
                 "NEW.ROM -RT:300,1",
                 nullptr,
                 EFI_INVALID_PARAMETER,
                 {"Error: Bad value in option -RT:300,1."},
                 {}},
        LineCase{"no_image_file", "-BIOS", nullptr, EFI_INVALID_PARAMETER, {"Error: No image file given."}, {}},
        LineCase{"missing_file",
                 "NOPE.ROM",
                 nullptr,
                 Code(3),
                 {"Error: File NOPE.ROM not found.\r\nRun tflash /? for the list of options."},
                 {kCompletion}},
        LineCase{"empty_file", "EMPTY.ROM", EmptyImage, Code(3), {"Error: File EMPTY.ROM is empty or too large."}, {}},
        LineCase{"image_not_read_whole",
                 "NEW.ROM",
                 ImageReadFails,
                 Code(3),
                 {"Error: File NEW.ROM could not be read whole."},
                 {kCompletion}},
        LineCase{"partial_range_outside_the_file",
                 "NEW.ROM -E:800,1000,FFF80000",
                 SmallImage,
                 Code(4),
                 {"Error: The -E range lies outside the image."},
                 {}},
        LineCase{
            "user_declines",
            "NEW.ROM -U",
            NewerImageAndNo,
            Code(1),
            {"New BIOS", "VP2K.1.00.06", "Update the BIOS with NEW.ROM? [Y/N] n", "Cancelled, nothing was written."},
            {kCompletion}},
        LineCase{"power_check_fails",
                 "NEW.ROM",
                 NoAc,
                 Code(4),
                 {"Warning: No AC Connected", "Error: The power check failed; nothing was written."},
                 {kCompletion}},
        LineCase{"usage",
                 "-?",
                 AnyKey,
                 EFI_SUCCESS,
                 {"-? , H            This flash utility help.",
                  "-VRT:Times        When verify error, retry how many times."},
                 {}}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.what); });

// No Boot, so the driver is not loaded; the whole console is compared exactly.
TEST_F(TflashTest, WithoutTheDriverTellsHowToLoadIt) {
  PutFile("NEW.ROM", Bytes(16, 1));
  Result r = Tflash("NEW.ROM");
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(r.console, "Error: The flash driver is not loaded. Load it first: load flashdrv.efi\r\n");
}

TEST_F(TflashTest, SavesTheRunningBiosWholeOrNotAtAll) {
  Boot();
  Result r = Tflash("-G SAVED.ROM");
  EXPECT_EQ(r.status, EFI_SUCCESS) << r.console;
  // 524288 is 0x80000, the size of the board's flash part, since the saved file must equal it byte
  // for byte.
  EXPECT_NE(r.console.find("Saved the running BIOS (524288 bytes) to SAVED.ROM."), std::string::npos) << r.console;
  EXPECT_TRUE(FileOnStick("SAVED.ROM") == Firmware().Flash());
  EXPECT_FALSE(Firmware().SessionOpen());

  // Without a name the default; an older file of the name is replaced.
  PutFile("BIOSSAVE.ROM", Bytes(10, 0xEE));
  // The lowercase option is accepted and, without a name, saves to BIOSSAVE.ROM over the 10-byte
  // file put there.
  EXPECT_EQ(Tflash("-g").status, EFI_SUCCESS);
  EXPECT_TRUE(FileOnStick("BIOSSAVE.ROM") == Firmware().Flash());

  // A write that fails half way leaves the older file as it was and no
  // temporary file behind.
  PutFile("SAVED.ROM", Bytes(10, 0xEE));
  // skip=0: the very first file write of the run fails.
  platform_.FailFileWrites(1, /*skip=*/0);
  r = Tflash("-G SAVED.ROM");
  EXPECT_EQ(r.status, Code(3));
  EXPECT_NE(r.console.find("Error: The running BIOS could not be saved to SAVED.ROM."), std::string::npos);
  EXPECT_EQ(FileOnStick("SAVED.ROM"), Bytes(10, 0xEE));
  // Only the two earlier files are on the stick, so no temporary file stayed behind.
  EXPECT_EQ(StickFiles(), (std::vector<std::string>{"BIOSSAVE.ROM", "SAVED.ROM"}));
}

TEST_F(TflashTest, PackageImageIsChosenByNameOrMultiFdSelection) {
  // A package of two board images: the first under "$ROM_PACK", the
  // second under "$ROM_P01_" named B.FD.
  Boot();
  // Two images of the board that differ only in their version text.
  Bytes a = BoardBios("VP2K.1.00.07"), b = BoardBios("VP2K.1.00.08");
  // Appends v little-endian, lowest byte first.
  auto u32 = [](Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
  };
  Bytes package;
  std::string sig = "$ROM_PACK";
  package.insert(package.end(), sig.begin(), sig.end());
  // 17 is the 9-byte signature plus the two 4-byte fields.
  u32(package, 17);
  u32(package, uint32_t(a.size()));
  package.insert(package.end(), a.begin(), a.end());
  std::string index = "$EXT_PACK";
  package.insert(package.end(), index.begin(), index.end());
  u32(package, 0);
  package.push_back(2);
  std::string first = std::string("A.FD") + '\0';
  package.insert(package.end(), first.begin(), first.end());
  std::string second = "$ROM_P01_";
  package.insert(package.end(), second.begin(), second.end());
  // 17 + 5 adds the five bytes of "B.FD" and its terminator to the same header length.
  u32(package, 17 + 5);
  u32(package, uint32_t(b.size()));
  std::string name = std::string("B.FD") + '\0';
  package.insert(package.end(), name.begin(), name.end());
  package.insert(package.end(), b.begin(), b.end());
  PutFile("PACK.BIN", package);

  // Selecting B.FD must show the version of b and not of a, and write b whole.
  Result r = Tflash("PACK.BIN -PBI:B.FD -N");
  EXPECT_NE(r.console.find("VP2K.1.00.08"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("VP2K.1.00.07"), std::string::npos) << r.console;
  EXPECT_EQ(r.status, EFI_SUCCESS) << r.console;
  EXPECT_TRUE(Firmware().Flash() == b);

  // A name not in the package fails with code 4.
  r = Tflash("PACK.BIN -PBI:C.FD -N");
  EXPECT_EQ(r.status, Code(4));
  EXPECT_NE(r.console.find("Error: No image C.FD in PACK.BIN."), std::string::npos) << r.console;

  // The multi-FD selection of platform.ini beside the utility names the image.
  PutFile("platform.ini", {});
  // FD#00 names B.FD, so without -PBI the second image of the package is chosen.
  std::string ini = "[MULTI_FD]\nFlag=1\nFD#00=ID,VP-2000,B.FD,B.ME,B.INI\n";
  PutFile("platform.ini", Bytes(ini.begin(), ini.end()));
  r = Tflash("PACK.BIN -N");
  EXPECT_NE(r.console.find("VP2K.1.00.08"), std::string::npos) << r.console;
}

TEST_F(TflashTest, LogGoesBesideTheUtility) {
  Boot();
  // Level 4 includes the settings dump, so the log holds QueryProtectMap = 1 after -PQ.
  std::string ini = "[Log_file]\nFlag=1\nLevel=4\n";
  PutFile("platform.ini", Bytes(ini.begin(), ini.end()));
  Tflash("-PQ");
  // The log lands in the stick directory beside tflash.efi.
  std::string log = ReadFile(stick_ / "TarvenFlashDriver.Log");
  EXPECT_NE(log.find(" QueryProtectMap = 1"), std::string::npos) << log.substr(0, 400);
}

TEST_F(TflashTest, SecondRunLeavesNothingBehind) {
  Boot();
  PutFile("NEW.ROM", BoardBios("VP2K.1.00.06"));
  Tflash("-G SAVED.ROM");
  Tflash("NEW.ROM -N");
  // The baseline is taken after a first pair of runs, so allocations made once and kept do not
  // count as leaks.
  size_t pool = platform_.PoolBlocksInUse(), pages = platform_.PagesInUse();
  Tflash("-G SAVED.ROM");
  Tflash("NEW.ROM -N");
  EXPECT_EQ(platform_.PoolBlocksInUse(), pool);
  EXPECT_EQ(platform_.PagesInUse(), pages);
  EXPECT_EQ(platform_.OpenFiles(), 0u) << "tflash left files open";
  // The driver keeps no pointer into the program that has ended.
  EXPECT_EQ(Global<FLASH_PROGRESS_CALLBACK>("ProgressCallback"), nullptr);
}

// A command line that writes: what the flash part and the EC part hold
// afterwards, the exit status, and the finish value of the completion call
// (1 BIOS, 2 partial, 0 EC).
struct WriteCase {
  const char *what;
  std::string line;
  // Queued before the run and taken in order by the utility's prompts.
  std::vector<char16_t> keys;
  uint8_t finish_value;
  // The flash part expected from the part before and the image on the stick.
  std::function<Bytes(const Bytes &before, const Bytes &image)> flash;
  bool ec = false;       // EC.BIN lands at the start of the EC part
  bool progress = true;  // a bar runs to 100%
};
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.what; }

class TflashWriteTest : public TflashTest, public ::testing::WithParamInterface<WriteCase> {};

// Bytes 0x20000..0x2FFFF of the image go to flash offset 0x10000: the partial line's address
// FFF90000 is 0x10000 past FFF80000, the address the -E case that fails uses.
constexpr size_t kPartialFrom = 0x20000, kPartialTo = 0x10000, kPartialBytes = 0x10000;

TEST_P(TflashWriteTest, WritesWhatTheLineAsks) {
  const WriteCase &c = GetParam();
  Boot();
  const Bytes before = Firmware().Flash();
  Bytes image = BoardBios("VP2K.1.00.06");
  // The partial range is filled with 0xA5 so a partial write differs from the flash before, then
  // the last byte is set again so the bytes sum to zero.
  std::fill(image.begin() + kPartialFrom, image.begin() + kPartialFrom + kPartialBytes, 0xA5);
  test::image::ZeroByteSum(image, image.size() - 1);
  PutFile("NEW.ROM", image);
  // An EC image exactly the size of the EC part.
  const Bytes ec = test::image::Filler(Firmware().EcPart().size(), 0x17);
  PutFile("EC.BIN", ec);
  for (char16_t key : c.keys) platform_.PushKey(key);

  Result r = Tflash(c.line);
  EXPECT_EQ(r.status, EFI_SUCCESS) << r.console;
  EXPECT_NE(r.console.find("Update done."), std::string::npos) << r.console;
  // Only the flash writes show a bar reaching 100%; the EC-only cases expect none.
  EXPECT_EQ(r.console.find("] 100%\r\n") != std::string::npos, c.progress) << r.console;
  EXPECT_TRUE(Firmware().Flash() == c.flash(before, image));
  if (c.ec) EXPECT_TRUE(std::equal(ec.begin(), ec.end(), Firmware().EcPart().begin()));
  ASSERT_FALSE(Firmware().Completions().empty());
  // The last completion call of the run carries the finish value.
  EXPECT_EQ(Firmware().Completions().back().finish_value, c.finish_value);
  EXPECT_EQ(Firmware().Completions().back().action, 0) << "-N: no final action";
  EXPECT_FALSE(Firmware().SessionOpen());
}

Bytes WholeImage(const Bytes &, const Bytes &image) { return image; }
Bytes Unchanged(const Bytes &before, const Bytes &) { return before; }
// The part as before with 0x10000 bytes of the image from offset 0x20000 placed at offset 0x10000.
Bytes PartialRange(const Bytes &before, const Bytes &image) {
  Bytes flash = before;
  std::copy(image.begin() + kPartialFrom, image.begin() + kPartialFrom + kPartialBytes, flash.begin() + kPartialTo);
  return flash;
}

// The EC-only cases expect the flash part unchanged, EC.BIN at the start of the EC part and no
// progress bar.
INSTANTIATE_TEST_SUITE_P(
    Lines, TflashWriteTest,
    ::testing::Values(WriteCase{"update", "NEW.ROM -N", {}, 1, WholeImage},
                      WriteCase{"update_confirmed", "NEW.ROM -U -N", {u'y', u'y'}, 1, WholeImage},
                      WriteCase{"partial", "NEW.ROM -E:20000,10000,FFF90000 -N", {}, 2, PartialRange},
                      WriteCase{"ec_only", "EC.BIN -EC -N", {}, 0, Unchanged, true, false},
                      WriteCase{"ec_only_with_percentage", "EC.BIN -ECP -N", {}, 0, Unchanged, true, false}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.what); });

}  // namespace
