// The write engines on the virtual platform: whole and partial block writes
// with their progress, failures and power cuts; the PFAT exchange with the
// platform's PFAT service; the PFAT image test and the RBU CRC check.
#include "flashdrv/update/write_engine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

namespace img = test::image;
using test::FirmwareTest;
using test::NoLeaks;

constexpr uint32_t kRom = 0x80000;  // eight 64 KB blocks
constexpr uint32_t kBase = 0xFFF80000;
constexpr uint32_t kBlock = 0x10000;

std::vector<UINTN> g_progress;
VOID EFIAPI RecordProgress(UINTN percent) { g_progress.push_back(percent); }

class WriteEngineTest : public FirmwareTest {
 public:
  using FirmwareTest::Firmware;
  using FlashDriverTest::Global;
  using FlashDriverTest::Switch;

 protected:
  // A 512 KB part with the given 64 KB blocks protected, in a flash session.
  void BootPart(const std::vector<int> &protected_blocks = {}, std::vector<vp::BlockRun> map = {{0x100, 8}}) {
    config_.size_code = 3;
    config_.block_map = map;
    for (int b : protected_blocks) config_.protect_ranges.push_back({kBase + b * kBlock, kBlock});
    Boot();
    ASSERT_TRUE(protocol_->InitialSmi());
    old_ = Firmware().Flash();
    protocol_->SetProgressCallback(RecordProgress);
    g_progress.clear();
    Firmware().ClearRecord();
  }
  // The part back to its first contents, the table marks, record and
  // progress cleared: the start of the next case.
  void Reset(const std::vector<int> &reserved_blocks = {}) {
    Firmware().Flash() = old_;
    auto *table = &Global<FLASH_TABLE_ENTRY>("FlashTable");
    for (UINT32 i = 0; i < Global<UINT32>("FlashTableCount"); i++) table[i].Reserved = 0;
    for (int b : reserved_blocks) table[b].Reserved = 1;
    Firmware().ClearRecord();
    Firmware().ClearFaults();
    g_progress.clear();
  }
  uint8_t *NewImage() { return Global<UINT8 *>("m_pbyNewBiosImage"); }
  std::vector<uint8_t> Part(uint32_t offset, uint32_t size) {
    return std::vector<uint8_t>(Firmware().Flash().begin() + offset, Firmware().Flash().begin() + offset + size);
  }
  std::vector<uint8_t> Old(uint32_t offset, uint32_t size) {
    return std::vector<uint8_t>(old_.begin() + offset, old_.begin() + offset + size);
  }
  std::vector<uint32_t> WrittenAddresses() {
    std::vector<uint32_t> out;
    for (const vp::FlashWrite &w : Firmware().FlashWrites()) out.push_back(w.address);
    return out;
  }
  // The image in a buffer the firmware can reach, as the caller's image is.
  uint8_t *Reachable(const img::Bytes &image) {
    uint8_t *buffer = FirmwareBuffer(image.size());
    memcpy(buffer, image.data(), image.size());
    return buffer;
  }

  std::vector<uint8_t> old_;
};

TEST_F(WriteEngineTest, WholeRomWritesEveryWritableBlockWithProgress) {
  const struct {
    const char *name;
    std::vector<int> protected_blocks;
    std::vector<int> written;
    std::vector<UINTN> progress;
  } cases[] = {
      {"all writable", {}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 12, 25, 37, 50, 62, 75, 87, 100, 100}},
      {"reserved blocks skipped", {1, 7}, {0, 2, 3, 4, 5, 6}, {0, 12, 37, 50, 62, 75, 87, 100}},
      {"all reserved", {0, 1, 2, 3, 4, 5, 6, 7}, {}, {0, 100}},
  };
  BootPart();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.protected_blocks);
    img::Bytes image = img::Filler(kRom, 0x17);
    memcpy(NewImage(), image.data(), kRom);
    {
      NoLeaks leaks(platform_);
      EXPECT_TRUE(DRV(*driver_, RunNormalFlash)(nullptr));
    }
    std::vector<uint32_t> expected;
    for (int b : c.written) expected.push_back(kBase + b * kBlock);
    EXPECT_EQ(WrittenAddresses(), expected);
    EXPECT_EQ(g_progress, c.progress);
    for (int b = 0; b < 8; b++) {
      bool written = std::find(c.written.begin(), c.written.end(), b) != c.written.end();
      EXPECT_EQ(Part(b * kBlock, kBlock), written
                                              ? img::Bytes(image.begin() + b * kBlock, image.begin() + (b + 1) * kBlock)
                                              : Old(b * kBlock, kBlock))
          << "block " << b;
    }
  }
}

// Blocks of different sizes in one pass: every compare and verify read gets
// room for its whole block (4 KB blocks first, then 64 KB ones), and blocks
// that already hold the new data are left alone.
TEST_F(WriteEngineTest, BlocksOfGrowingSizeAreReadWhole) {
  BootPart({}, {{0x10, 16}, {0x100, 7}});
  img::Bytes image = img::Filler(kRom, 0x17);
  std::copy_n(old_.begin() + 0x3000, 0x1000, image.begin() + 0x3000);    // a 4 KB block
  std::copy_n(old_.begin() + 0x20000, kBlock, image.begin() + 0x20000);  // a 64 KB block
  memcpy(NewImage(), image.data(), kRom);
  {
    NoLeaks leaks(platform_);
    EXPECT_TRUE(DRV(*driver_, RunNormalFlash)(nullptr));
  }
  EXPECT_EQ(Firmware().Flash(), image);
  EXPECT_EQ(Firmware().FlashWrites().size(), 16u + 7u - 2u);
}

// A ROM the firmware reports larger than the 16 MB image buffer is never
// written from memory past the buffer's end.
TEST_F(WriteEngineTest, RomLargerThanTheImageBufferIsRefused) {
  config_.size_code = 0xFF;
  config_.rom_size_field = 0x2000000;
  config_.block_map = {{0x100, 512}};
  config_.board_rom = false;
  Boot();
  ASSERT_TRUE(protocol_->InitialSmi());
  ASSERT_EQ(Global<UINT32>("RomSize"), 0x2000000u);
  Firmware().ClearRecord();
  EXPECT_FALSE(DRV(*driver_, UpdateProcEntire)(NewImage()));
  EXPECT_EQ(Firmware().CallCount(0x15), 0u);
}

// Partial writes go in whole units from the update address; a size that is
// not a multiple of the unit is refused before anything is written.
TEST_F(WriteEngineTest, PartialWriteInUnits) {
  BootPart({}, {{0x10, 128}});  // 4 KB blocks: unit 0x1000
  ASSERT_EQ(Global<UINT32>("FlashUnitSize"), 0x1000u);
  const struct {
    const char *name;
    uint32_t size;
    bool written;
    std::vector<uint32_t> writes;  // offsets from the update address
    std::vector<UINTN> progress;
  } cases[] = {
      {"three units", 0x3000, true, {0, 0x1000, 0x2000}, {0, 33, 66, 100, 100}},
      {"one unit", 0x1000, true, {0}, {0, 100, 100}},
      {"nothing to write", 0, true, {}, {0, 100}},
      {"not a multiple of the unit", 0x1800, false, {}, {0}},
  };
  img::Bytes caller = img::Filler(0x8000, 0x29);
  uint8_t *source = Reachable(caller);
  const uint32_t address = kBase + 0x10000, offset = 0x2000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Switch().UpdateFSA = 1;
    Switch().UpdateOffset = offset;
    Switch().UpdateAddress = address;
    Switch().UpdateSize = c.size;
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(DRV(*driver_, RunNormalFlash)(source), c.written);
    }
    std::vector<uint32_t> expected;
    for (uint32_t w : c.writes) expected.push_back(address + w);
    EXPECT_EQ(WrittenAddresses(), expected);
    EXPECT_EQ(g_progress, c.progress);
    uint32_t done = c.written ? c.size : 0;
    EXPECT_EQ(Part(0x10000, done), img::Bytes(caller.begin() + offset, caller.begin() + offset + done));
    EXPECT_EQ(Part(0x10000 + done, 0x4000), Old(0x10000 + done, 0x4000));
  }
}

// A partial write of 48 MB on a 64 MB part, from a caller's image in pool
// (above 4 GB): each unit reaches the firmware from below 4 GB, and the
// percentages (bytes done x 100 pass 2^32 here) rise steadily to 100.
TEST_F(WriteEngineTest, LargePartialWriteFromPool) {
  constexpr uint32_t kPart = 0x4000000, kSize = 0x3000000, kAt = 0x800000;
  config_.size_code = 0xFF;
  config_.rom_size_field = kPart;
  config_.block_map = {{0x100, kPart / kBlock}};
  config_.board_rom = false;
  Boot();
  ASSERT_TRUE(protocol_->InitialSmi());
  protocol_->SetProgressCallback(RecordProgress);
  g_progress.clear();
  Firmware().ClearRecord();
  uint8_t *source = Pool(kSize);
  // Where pool can lie above 4 GB, the source does: each unit must reach the firmware from below.
  if (vp::kPoolAboveFourGb) ASSERT_GE(reinterpret_cast<uintptr_t>(source), vp::kFourGb);
  for (uint32_t i = 0; i < kSize; i += 4) memcpy(source + i, &i, 4);
  Switch().UpdateFSA = 1;
  Switch().UpdateOffset = 0;
  Switch().UpdateAddress = 0x100000000ull - kPart + kAt;
  Switch().UpdateSize = kSize;
  {
    NoLeaks leaks(platform_);
    EXPECT_TRUE(DRV(*driver_, RunNormalFlash)(source));
  }
  EXPECT_EQ(Firmware().CallCount(0x15), kSize / kBlock);
  EXPECT_TRUE(std::equal(source, source + kSize, Firmware().Flash().begin() + kAt));
  ASSERT_EQ(g_progress.size(), kSize / kBlock + 2);
  EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));
  EXPECT_EQ(g_progress[kSize / kBlock / 2], 50u);
  EXPECT_EQ(g_progress.back(), 100u);
  FreePool(source);
}

// A failed block ends the write at once; blocks already written stay, the
// rest keep their old contents. A power cut leaves the block it hit erased
// and the firmware answers nothing after it.
TEST_F(WriteEngineTest, FailedWriteStopsAtOnce) {
  BootPart();
  img::Bytes image = img::Filler(kRom, 0x33);
  memcpy(NewImage(), image.data(), kRom);
  const struct {
    const char *name;
    bool power_cut;
  } cases[] = {{"third write refused", false}, {"power cut at the third write", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (c.power_cut)
      Firmware().PowerCutAtWrite(3);
    else
      Firmware().FailWrites(1, vp::kVortaDeviceError, 2);
    Switch().SMIErrorRetryCount = 0;
    EXPECT_FALSE(DRV(*driver_, RunNormalFlash)(nullptr));
    EXPECT_EQ(Firmware().CallCount(0x15), 3u);
    EXPECT_EQ(g_progress, (std::vector<UINTN>{0, 12, 25}));
    EXPECT_EQ(Part(0, 2 * kBlock), img::Bytes(image.begin(), image.begin() + 2 * kBlock));
    EXPECT_EQ(Part(2 * kBlock, kBlock), c.power_cut ? img::Bytes(kBlock, 0xFF) : Old(2 * kBlock, kBlock));
    EXPECT_EQ(Part(3 * kBlock, 5 * kBlock), Old(3 * kBlock, 5 * kBlock));
    EXPECT_EQ(Firmware().PoweredOff(), c.power_cut);
  }
}

class PfatTest : public WriteEngineTest {
 protected:
  // Eight signed 64 KB blocks for the whole part, and the service that trusts them.
  void BootPfat(std::vector<vp::BlockRun> map = {{0x100, 8}}) {
    pfat_ = img::PfatImage(img::Filler(kRom, 0x61), kBlock);
    config_.pfat = vp::PfatServiceConfig{pfat_.image, kBase};
    BootPart({}, map);
    image_ = Reachable(pfat_.image);
  }
  // A new case: the service's transfer ended, the given blocks protected in
  // the flash table and locked in the part.
  void ResetPfat(const std::vector<int> &protected_blocks = {}) {
    DRV(*driver_, FuncVorta_16h)(TRUE, 0);
    Reset(protected_blocks);
    Firmware().Config().write_locked.clear();
    for (int b : protected_blocks) Firmware().Config().write_locked.push_back({kBase + b * kBlock, kBlock});
    Firmware().Config().pfat = vp::PfatServiceConfig{pfat_.image, kBase};
    platform_.ClearConsole();
  }
  UINT64 Run(UINT64 *word, const img::Pfat *pfat = nullptr) {
    const img::Pfat &p = pfat ? *pfat : pfat_;
    uint8_t *image = pfat ? Reachable(p.image) : image_;
    return DRV(*driver_, RunPfatFlash)(image, static_cast<UINT32>(p.image.size()), p.header, p.certificate, 0, word);
  }
  img::Bytes Bios(int block, int count = 1) {
    return img::Bytes(pfat_.image.begin() + block * kBlock, pfat_.image.begin() + (block + count) * kBlock);
  }

  img::Pfat pfat_;
  uint8_t *image_ = nullptr;
};

TEST_F(PfatTest, SignedBlocksGoThroughThePfatService) {
  const struct {
    const char *name;
    std::vector<int> protected_blocks;
    std::vector<int> sent;
    UINT64 result;
  } cases[] = {
      {"every block", {}, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
      {"protected blocks kept", {0, 7}, {1, 2, 3, 4, 5, 6}, 0},
      {"all protected", {0, 1, 2, 3, 4, 5, 6, 7}, {}, PFAT_RESULT_NOTHING_SENT},
  };
  BootPfat();
  auto log = OpenDriverLog(4);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ResetPfat(c.protected_blocks);
    int completed = Firmware().PfatUpdatesCompleted();
    UINT64 word = 0xDEAD;
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(Run(&word), c.result);
    }
    EXPECT_EQ(word, 0u);
    std::vector<uint8_t> blocks, flags;
    for (const vp::PfatBlockWrite &w : Firmware().PfatBlocks()) {
      blocks.push_back(w.block);
      flags.push_back(w.flag);
      EXPECT_EQ(w.error_word, 0u);
    }
    EXPECT_EQ(blocks, std::vector<uint8_t>(c.sent.begin(), c.sent.end()));
    if (!c.sent.empty()) {
      std::vector<uint8_t> expected_flags(c.sent.size(), PFAT_BLOCK_FLAG_MORE);
      expected_flags.back() = 0;
      EXPECT_EQ(flags, expected_flags);
      EXPECT_EQ(Firmware().PfatUpdatesCompleted(), completed + 1);
      // Per block: announce, send, fetch the error word.
      std::vector<uint8_t> sequence;
      for (size_t i = 0; i < c.sent.size(); i++) sequence.insert(sequence.end(), {0x41, 0x42, 0x41});
      EXPECT_EQ(Firmware().Sequence(), sequence);
    } else {
      EXPECT_TRUE(Firmware().Calls().empty());
    }
    for (int b = 0; b < 8; b++) {
      bool sent = std::find(c.sent.begin(), c.sent.end(), b) != c.sent.end();
      EXPECT_EQ(Part(b * kBlock, kBlock), sent ? Bios(b) : Old(b * kBlock, kBlock)) << "block " << b;
    }
    EXPECT_NE(Console().find("PFAT updating    100 % "), std::string::npos) << Console();
    if (!c.protected_blocks.empty())
      EXPECT_NE(ReadFile(log).find("00 block protected ( 0xFFF80000 )\r\n"), std::string::npos);
    Firmware().ClearRecord();
  }
}

// A PFAT block is protected when any reserved block of the flash table
// overlaps it, not only one that starts with it.
TEST_F(PfatTest, SmallReservedBlockProtectsItsPfatBlock) {
  BootPfat({{0x10, 128}});  // 4 KB blocks
  ResetPfat();
  (&Global<FLASH_TABLE_ENTRY>("FlashTable"))[0x38].Reserved = 1;  // 0xFFFB8000, inside PFAT block 3
  Firmware().Config().write_locked = {{0xFFFB8000, 0x1000}};
  UINT64 word = 0;
  EXPECT_EQ(Run(&word), 0u);
  std::vector<uint8_t> blocks;
  for (const vp::PfatBlockWrite &w : Firmware().PfatBlocks()) blocks.push_back(w.block);
  EXPECT_EQ(blocks, (std::vector<uint8_t>{0, 1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(Part(3 * kBlock, kBlock), Old(3 * kBlock, kBlock));
}

// The first failing step of a block ends the run with its code; blocks sent
// before it stay written, the rest keep their old contents.
TEST_F(PfatTest, EachFailingStepHasItsCode) {
  const struct {
    const char *name;
    std::function<void(vp::PfatServiceConfig &)> fault;
    UINT64 result;
    int written;  // blocks written before the failure
    UINT64 word;
  } cases[] = {
      {"announcement refused", [](auto &p) { p.fail_announce_at = 2; }, PFAT_RESULT_INTERFACE_ERROR, 2, 0},
      {"transfer refused", [](auto &p) { p.fail_transfer_at = 2; }, PFAT_RESULT_WRITE_ERROR, 2, 0},
      {"error word not answered", [](auto &p) { p.fail_query_at = 2; }, PFAT_RESULT_EXTRA_DATA_ERROR, 3, 0},
      {"error word set", [](auto &p) { p.error_words[2] = 0x1234; }, PFAT_RESULT_UPDATE_FAILED, 2, 0x1234},
  };
  BootPfat();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ResetPfat();
    c.fault(*Firmware().Config().pfat);
    UINT64 word = 0;
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(Run(&word), c.result);
    }
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(Part(0, c.written * kBlock), Bios(0, c.written));
    EXPECT_EQ(Part(3 * kBlock, 5 * kBlock), Old(3 * kBlock, 5 * kBlock));
  }
  EXPECT_EQ(Firmware().PfatUpdatesCompleted(), 0);
}

// Lengths read from the image that point outside it, outside the part or
// past what a block number can name are refused before any call.
TEST_F(PfatTest, HostileLengthsAreRefusedBeforeAnyCall) {
  BootPfat();
  const struct {
    const char *name;
    img::PfatLayout layout;
  } cases[] = {
      {"no blocks", {.blocks = 0}},
      {"257 blocks", {.blocks = 257}},
      {"empty header record", {.record_field = 0}},
      {"empty data block", {.data_field = 0}},
      {"no certificate", {.signature_field = 0}},
      {"records past the image", {.record_field = 0x100000}},
      {"certificates past the image", {.signature_field = 0x100000}},
      {"blocks past the BIOS data", {.blocks = 9}},
      {"block size past the BIOS data", {.data_field = 0x10001}},
      {"request size overflows", {.record_field = 0xFFFFFFF0, .signature_field = 0x20}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ResetPfat();
    img::Pfat hostile = img::PfatImage(img::Filler(kRom, 0x61), kBlock, c.layout);
    UINT64 word = 0;
    EXPECT_EQ(Run(&word, &hostile), PFAT_RESULT_INVALID_IMAGE);
    EXPECT_TRUE(Firmware().Calls().empty());
    EXPECT_NE(Console().find("Error : PFAT image NOT valid.\r"), std::string::npos);
    EXPECT_EQ(Firmware().Flash(), old_);
  }
  // 257 small blocks: the block number sent in one byte would wrap to 0.
  img::Pfat wrapping = img::PfatImage(img::Filler(257 * 0x100, 0x61), 0x100);
  ResetPfat();
  UINT64 wrap_word = 0;
  EXPECT_EQ(Run(&wrap_word, &wrapping), PFAT_RESULT_INVALID_IMAGE);
  EXPECT_TRUE(Firmware().Calls().empty());
  // Eight blocks announced in front of a header that stands after seven:
  // the last block's data would be read from the header.
  img::Pfat short_data = pfat_;
  short_data.image.erase(short_data.image.begin(), short_data.image.begin() + kBlock);
  short_data.header -= kBlock;
  short_data.certificate -= kBlock;
  ResetPfat();
  UINT64 short_word = 0;
  EXPECT_EQ(Run(&short_word, &short_data), PFAT_RESULT_INVALID_IMAGE);
  EXPECT_TRUE(Firmware().Calls().empty());
  // Blocks that would run past the end of the part (4 GB).
  img::Pfat big = img::PfatImage(img::Filler(2 * kRom, 0x61), 2 * kBlock);
  ResetPfat();
  UINT64 word = 0;
  EXPECT_EQ(Run(&word, &big), PFAT_RESULT_INVALID_IMAGE);
  EXPECT_TRUE(Firmware().Calls().empty());
}

TEST_F(PfatTest, PfatImageRecognition) {
  BootPfat();
  img::Bytes header_only = pfat_.image;
  header_only[pfat_.certificate] = '#';
  img::Bytes certificate_only = pfat_.image;
  certificate_only[pfat_.header] = '#';
  img::Bytes bad_sum = pfat_.image;
  bad_sum[5]++;
  // The checksum field would lie past the image's end.
  img::Bytes cut = pfat_.image;
  cut.resize(pfat_.certificate + 0x16);
  const struct {
    const char *name;
    img::Bytes image;
    INT32 result;
    uint32_t header, certificate;
    bool valid;
  } cases[] = {
      {"plain image", img::Filler(kRom), 0, 0, 0, false},
      {"header without certificate", header_only, -1, pfat_.header, 0, false},
      {"certificate without header", certificate_only, 0, 0, 0, false},
      {"signed image", pfat_.image, 1, pfat_.header, pfat_.certificate, true},
      {"checksum off by one", img::PfatImage(img::Filler(kRom, 0x61), kBlock, {.valid_checksum = false}).image, 1,
       pfat_.header, pfat_.certificate, false},
      {"changed byte", bad_sum, 1, pfat_.header, pfat_.certificate, false},
      {"checksum field cut off", cut, 1, pfat_.header, pfat_.certificate, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    img::Bytes image = c.image;
    UINT32 header = 0xAA, certificate = 0xAA;
    BOOLEAN valid = 0xAA;
    EXPECT_EQ(
        DRV(*driver_, IsPfatImage)(image.data(), static_cast<UINT32>(image.size()), &header, &certificate, &valid),
        c.result);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(certificate, c.certificate);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(image, c.image) << "the image is left as it was";
  }
}

// Both CRC values of an RBU container: the image CRC over everything up to
// the BIOS CRC field, the BIOS CRC over the data behind the header.
TEST_F(WriteEngineTest, RbuCrcCheck) {
  Boot();
  img::Bytes bios = img::Filler(img::kRbuUnit, 0x45);
  img::Bytes rbu = img::RbuImage(bios, {.header_length = 32});
  size_t crc_at = 32 + img::kRbuUnit;
  img::Bytes bad_image_crc = rbu;
  bad_image_crc[crc_at + 4] ^= 1;
  // A wrong BIOS CRC under an image CRC computed over it.
  img::Bytes bad_bios_crc = rbu;
  bad_bios_crc[crc_at] ^= 1;
  img::Put32(bad_bios_crc, crc_at + 4, img::RbuCrc(bad_bios_crc.data(), crc_at + 4));
  img::Bytes changed_data = rbu;
  changed_data[40] ^= 0x80;
  const struct {
    const char *name;
    img::Bytes image;
    bool passes;
    const char *console;
  } cases[] = {
      {"plain image", bios, true, ""},
      {"valid container", rbu, true, ""},
      {"with a BIS block", img::RbuImage(bios, {.header_length = 8, .bis_length = 0x40}), true, ""},
      // The BIOS size is rounded down to its unit: the CRCs stand there.
      {"tail behind the CRCs", img::RbuImage(bios, {.tail = 0x1234}), true, ""},
      {"image CRC wrong", bad_image_crc, false, "RBU image checksum fail!\r\r\n"},
      {"BIOS CRC wrong", bad_bios_crc, false, "RBU BIOS checksum fail!\r\r\n"},
      {"BIOS data changed", changed_data, false, "RBU image checksum fail!\r\r\n"},
      {"lengths outside the image", img::Bytes{'$', 'R', 'B', 'U', 0x40, 0, 0, 0}, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearConsole();
    EXPECT_EQ(DRV(*driver_, VerifyRbuImage)(c.image.data(), static_cast<UINT32>(c.image.size())), c.passes);
    EXPECT_EQ(Console(), c.console);
  }
}

}  // namespace
