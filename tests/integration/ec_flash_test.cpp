// The EC flash on the virtual platform: both block protocols, the single
// write, the size limit and the size check by interface version, failures
// with their exit reasons, and a power cut.
#include "flashdrv/features/ec_flash.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

namespace img = test::image;
using test::FirmwareTest;
using test::NoLeaks;

struct Write {
  uint8_t index;
  uint32_t size;
  bool final;
  bool operator==(const Write &o) const { return index == o.index && size == o.size && final == o.final; }
};
std::ostream &operator<<(std::ostream &os, const Write &w) {
  return os << "(" << int(w.index) << ", 0x" << std::hex << w.size << std::dec << ", " << (w.final ? "set" : "clear")
            << ")";
}

class EcFlashTest : public FirmwareTest {
 public:
  using FirmwareTest::Firmware;
  using FlashDriverTest::Global;
  using FlashDriverTest::Switch;

 protected:
  // A 2 MB EC part behind an interface of the given version.
  void BootEc(uint16_t version) {
    config_.ec_size_code = 5;
    Boot();
    Switch().SMIErrorRetryCount = 0;
    log_ = OpenDriverLog(2);
    Version(version);
  }
  // A new case: the interface version, an erased part, records cleared.
  void Version(uint16_t version) {
    Firmware().Config().interface_version = version;
    Switch().VORTAVersion = version;
    std::fill(Firmware().EcPart().begin(), Firmware().EcPart().end(), 0xFF);
    Firmware().ClearRecord();
    Firmware().ClearFaults();
    platform_.ClearConsole();
    completed_ = Firmware().EcUpdatesCompleted();
  }
  // An EC image that came with the BIOS: already in the EC buffer.
  img::Bytes LoadEcBuffer(uint32_t size) {
    img::Bytes ec = img::Filler(size, 0x13);
    memcpy(Global<UINT8 *>("m_pbyEcImage"), ec.data(), size);
    Global<UINT32>("EcImageSize") = size;
    return ec;
  }
  // An EC-only update: the caller's input is the EC image.
  img::Bytes LoadInput(uint32_t size) {
    img::Bytes ec = img::Filler(size, 0x27);
    uint8_t *input = FirmwareBuffer(size);
    memcpy(input, ec.data(), size);
    Global<UINT8 *>("InputImage") = input;
    Global<UINT32>("InputImageSize") = size;
    return ec;
  }
  std::vector<Write> Writes() {
    std::vector<Write> out;
    for (const vp::EcWrite &w : Firmware().EcWrites()) out.push_back({w.index, w.size, w.final});
    return out;
  }
  bool PartHolds(const img::Bytes &ec) { return memcmp(Firmware().EcPart().data(), ec.data(), ec.size()) == 0; }
  bool Logged(const std::string &text) { return ReadFile(log_).find(text) != std::string::npos; }

  std::filesystem::path log_;
  int completed_ = 0;
};

TEST_F(EcFlashTest, BlockProtocols) {
  const struct {
    const char *name;
    uint16_t version;
    uint32_t size;
    std::vector<Write> writes;
  } cases[] = {
      {"one and a half blocks, closing write", 0x1807, 0x18000, {{0, 0x10000, 0}, {1, 0x8000, 0}, {2, 0x8000, 1}}},
      {"one and a half blocks, last-block flag", 0x1808, 0x18000, {{0, 0x10000, 0}, {1, 0x10000, 1}}},
      {"two whole blocks, closing write", 0x1807, 0x20000, {{0, 0x10000, 0}, {1, 0x10000, 0}, {2, 0x10000, 1}}},
      {"two whole blocks, last-block flag", 0x1808, 0x20000, {{0, 0x10000, 0}, {1, 0x10000, 1}}},
      {"one short block, closing write", 0x1807, 0x100, {{0, 0x100, 0}, {1, 0x100, 1}}},
  };
  BootEc(0x1808);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Version(c.version);
    img::Bytes ec = LoadEcBuffer(c.size);
    {
      NoLeaks leaks(platform_);
      EXPECT_TRUE(DRV(*driver_, FlashEc)());
    }
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_TRUE(PartHolds(ec));
    EXPECT_EQ(Firmware().EcUpdatesCompleted(), completed_ + 1);
    EXPECT_EQ(Firmware().CallCount(0x21), 0u);
    EXPECT_EQ(Console(), "");
  }
}

// A 2 MB image fills the whole buffer: the closing write of the older
// protocol names the block past it and is still sent.
TEST_F(EcFlashTest, FullSizeImageInBlocks) {
  BootEc(0x1807);
  img::Bytes ec = LoadEcBuffer(EC_IMAGE_MAX_BYTES);
  EXPECT_TRUE(DRV(*driver_, FlashEc)());
  std::vector<Write> writes = Writes();
  ASSERT_EQ(writes.size(), 33u);
  EXPECT_EQ(writes[31], (Write{31, 0x10000, 0}));
  EXPECT_EQ(writes[32], (Write{32, 0x10000, 1}));
  EXPECT_TRUE(PartHolds(ec));
}

// An EC-only update takes the caller's input; its size is checked before
// any call, and 21h confirms it whatever the interface version.
TEST_F(EcFlashTest, EcOnlyUpdateSizeLimit) {
  const struct {
    const char *name;
    bool percentage;
    uint32_t size;
    bool flashed;
    const char *exit;
  } cases[] = {
      {"2 MB, one write", false, 0x200000, true, "<=== EcForceFlash\r\n"},
      {"2 MB + 1", false, 0x200001, false, "<=== EcForceFlash (EC size too big. bigger then 2M.)\r\n"},
      {"2 MB in blocks", true, 0x200000, true, "<=== EcForceFlashWithPercentage\r\n"},
      {"2 MB + 1 in blocks", true, 0x200001, false,
       "<=== EcForceFlashWithPercentage (EC size too big. bigger then 2M.)\r\n"},
      {"empty input", false, 0, false, "<=== EcForceFlash (No EC image)\r\n"},
  };
  BootEc(0x1808);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Version(0x1808);
    Global<UINT32>("EcImageSize") = 0x1234;
    Switch().UpdateEc = c.percentage ? 0 : 1;
    Switch().UpdateEcWithPercentage = c.percentage ? 1 : 0;
    img::Bytes ec = LoadInput(std::max<uint32_t>(c.size, 1));
    Global<UINT32>("InputImageSize") = c.size;
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(c.percentage ? DRV(*driver_, EcForceFlashWithPercentage)() : DRV(*driver_, EcForceFlash)(), c.flashed);
    }
    EXPECT_TRUE(Logged(c.exit)) << c.exit;
    if (!c.flashed) {
      EXPECT_TRUE(Firmware().Calls().empty());
      EXPECT_EQ(Global<UINT32>("EcImageSize"), 0x1234u);
      EXPECT_EQ(Console(), "");
      continue;
    }
    EXPECT_EQ(Console(), c.percentage ? "\r\r\n                           Start EC Update "
                                        "\r                           Updating EC complete.\r\n"
                                      : "Flash EC\r\n");
    EXPECT_EQ(Firmware().CallCount(0x21), 1u);
    EXPECT_TRUE(PartHolds(ec));
    EXPECT_EQ(Writes().size(), c.percentage ? 32u : 1u);
    EXPECT_EQ(Writes().back(),
              (Write{static_cast<uint8_t>(c.percentage ? 31 : 0), c.percentage ? 0x10000u : c.size, 1}));
  }
}

// An EC that comes with the BIOS is confirmed with 21h only by interfaces
// older than 0x1806; a refusal stops the flash before any write.
TEST_F(EcFlashTest, SizeCheckByInterfaceVersion) {
  const struct {
    const char *name;
    uint16_t version;
    uint8_t part_code;
    bool asked;
    bool flashed;
  } cases[] = {
      {"0x1806 does not ask", 0x1806, 0, false, true},
      {"0x1805 asks", 0x1805, 5, true, true},
      {"0x1805 refused", 0x1805, 0, true, false},
  };
  BootEc(0x1808);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Version(c.version);
    Firmware().Config().ec_size_code = c.part_code;
    Switch().UpdateEc = 0;
    img::Bytes ec = LoadEcBuffer(0x20000);
    EXPECT_EQ(DRV(*driver_, EcForceFlash)(), c.flashed);
    EXPECT_EQ(Firmware().CallCount(0x21), c.asked ? 1u : 0u);
    if (c.flashed) {
      EXPECT_EQ(Writes(), (std::vector<Write>{{0, 0x20000, 1}}));
      EXPECT_EQ(Console(), "Flash EC\r\n");
    } else {
      EXPECT_TRUE(Writes().empty());
      EXPECT_TRUE(Logged("<=== EcForceFlash ()\r\n"));
    }
  }
}

// Each routine ends with its own reason when the EC service fails, and an
// empty EC buffer is never sent.
TEST_F(EcFlashTest, FailuresAndTheirReasons) {
  using Routine = BOOLEAN (*)();
  const struct {
    const char *name;
    const char *symbol;
    const char *write_fail;
    const char *empty;
  } cases[] = {
      {"single write", "EcForceFlash", "<=== EcForceFlash (EC write fail)\r\n", "<=== EcForceFlash (No EC image)\r\n"},
      {"blocks with progress", "EcForceFlashWithPercentage", "<=== EcForceFlashWithPercentage (EC write fail)\r\n",
       "<=== EcForceFlashWithPercentage (No EC image)\r\n"},
      {"silent blocks", "FlashEc", "<=== FlashEc (EC write fail)\r\n", "<=== FlashEc (No EC image)\r\n"},
      {"single write, secure flow", "FlashEcWithoutProcess", "<=== FlashEcWithoutProcess (EC write fail)\r\n",
       "<=== FlashEcWithoutProcess (No EC image)\r\n"},
  };
  BootEc(0x1808);
  Switch().UpdateEc = 0;
  Switch().UpdateEcWithPercentage = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Routine routine = driver_->Fn<BOOLEAN()>(c.symbol);
    Version(0x1808);
    LoadEcBuffer(0x18000);
    Firmware().FailAlways(0x20, 0x07);
    {
      NoLeaks leaks(platform_);
      EXPECT_FALSE(routine());
    }
    EXPECT_TRUE(Logged(c.write_fail));
    EXPECT_EQ(Global<UINT32>("EcImageSize"), 0x18000u);

    Version(0x1808);
    Global<UINT32>("EcImageSize") = 0;
    EXPECT_FALSE(routine());
    EXPECT_TRUE(Logged(c.empty));
    EXPECT_TRUE(Firmware().Calls().empty());
  }
}

// A power cut at the second block: the first stays written, the second is
// left erased and the EC update never completes.
TEST_F(EcFlashTest, PowerCutDuringTheBlocks) {
  BootEc(0x1807);
  img::Bytes ec = LoadEcBuffer(0x28000);
  Firmware().PowerCutAtWrite(2);
  EXPECT_FALSE(DRV(*driver_, FlashEc)());
  EXPECT_EQ(memcmp(Firmware().EcPart().data(), ec.data(), 0x10000), 0);
  EXPECT_TRUE(std::all_of(Firmware().EcPart().begin() + 0x10000, Firmware().EcPart().begin() + 0x20000,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(Firmware().EcUpdatesCompleted(), 0);
  EXPECT_TRUE(Firmware().PoweredOff());
  EXPECT_EQ(Firmware().CallCount(0x20), 2u);
}

}  // namespace
