// The firmware's secure flash services: the signed capsule (48h) and the OEM
// secure flash (4Ch), their probes, the descriptor list both take, and the
// OEM validate-then-flash cycle.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "flashdrv/update/secure.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using test::FirmwareTest;
using test::NoLeaks;
using test::image::Bytes;
namespace img = test::image;

constexpr uint32_t kRom = 0x80000;  // the default virtual part
constexpr uint32_t kPiece = 0x80000;
constexpr uint64_t kFourGb = 0x100000000ull;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class SecureFlashTest : public FirmwareTest {
 protected:
  // Unloads the driver and drops the firmware, so that the next case boots afresh.
  void PowerOff() {
    driver_->Unload();
    driver_.reset();
    firmware_.reset();
  }
  // A container of exactly `size` bytes holding a whole ROM image and an EC
  // image; filler behind the areas makes up the size.
  Bytes Container(size_t size, const Bytes &bios, const Bytes &ec, img::SecureLayout layout = {}) {
    Bytes image = img::SecureContainer(bios, ec, layout);
    EXPECT_LE(image.size(), size);
    Bytes tail = img::Filler(size - image.size(), 0x55);
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
  }
  // `bytes` in a buffer the firmware can reach, or in pool above 4 GB.
  UINT8 *Place(const Bytes &bytes, bool below_4gb) {
    UINT8 *at = below_4gb ? FirmwareBuffer(bytes.size()) : Pool(bytes.size());
    memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  std::vector<uint64_t> Lengths(const vp::SecureFlashRequest &r) {
    std::vector<uint64_t> out;
    for (const auto &p : r.pieces) out.push_back(p.length);
    return out;
  }
};

// ------------------------------------------------------------------ probes

// Each probe sets its platform flag only when the firmware offers the
// service; a probe sends no image: no piece for 48h, one empty piece at
// address 0 in validate mode for 4Ch, each list in a page below 16 MB.
TEST_F(SecureFlashTest, ProbesSetThePlatformFlagsOnlyWhenTheFirmwareOffersTheService) {
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered);
    config_.secure_capsule = offered;
    config_.oem_secure_flash = offered;
    Boot();
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(DRV(*driver_, IsSecurePlatformCheck)(), offered);
      EXPECT_EQ(DRV(*driver_, IsOemSecurePlatformCheck)(), offered);
    }
    EXPECT_EQ(Global<BOOLEAN>("SecurePlatform"), offered);
    EXPECT_EQ(Global<BOOLEAN>("OemSecureFlashMode"), offered);
    ASSERT_EQ(Firmware().Sequence(), (std::vector<uint8_t>{0x10, 0x11, 0x1C, 0x48, 0x4C}));
    if (offered) {
      const auto &requests = Firmware().SecureFlashRequests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].size, 0u);
      EXPECT_TRUE(requests[0].pieces.empty());
      EXPECT_LT(requests[0].list_address, 0x1000000u);
      EXPECT_EQ(requests[1].mode, 1u);
      ASSERT_EQ(requests[1].pieces.size(), 1u);
      EXPECT_EQ(requests[1].pieces[0].length, 0u);
      EXPECT_EQ(requests[1].pieces[0].address, 0u);
    }
    PowerOff();
  }
}

// -------------------------------------------------------------- capsule

// The capsule reaches the firmware as 512 KB pieces, the last one holding
// the rest; the firmware writes the container's BIOS and EC images into the
// parts and its action comes back. An image in pool above 4 GB is handed
// over from a copy below 4 GB, one below 4 GB in place.
TEST_F(SecureFlashTest, CapsuleIsHandedOverInPiecesAndBothPartsAreWritten) {
  struct Case {
    uint32_t size;
    bool below_4gb;
    std::vector<uint64_t> lengths;
  } cases[] = {
      {0x100000, true, {kPiece, kPiece}},
      {0x100001, true, {kPiece, kPiece, 1}},
      {0x100001, false, {kPiece, kPiece, 1}},
      {0x1C0000, false, {kPiece, kPiece, kPiece, 0x40000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    config_.secure_capsule = true;
    config_.capsule_action = 2;
    Boot();
    Bytes bios = img::BiosImage(kRom, "1.00.06", "VP-2000");
    Bytes ec = img::Filler(0x9000, 0x11);
    Bytes capsule = Container(c.size, bios, ec);
    UINT8 *image = Place(capsule, c.below_4gb);
    UINT8 action = 0;
    {
      NoLeaks leaks(platform_);
      EXPECT_TRUE(DRV(*driver_, SMI_SecureCapsuleFlash)(image, c.size, &action));
    }
    EXPECT_EQ(action, 2);
    ASSERT_EQ(Firmware().SecureFlashRequests().size(), 1u);
    const vp::SecureFlashRequest &request = Firmware().SecureFlashRequests()[0];
    EXPECT_EQ(request.size, c.size);
    EXPECT_LT(request.list_address + EFI_PAGE_SIZE, 0x1000001u);
    EXPECT_EQ(Lengths(request), c.lengths);
    uint64_t first = request.pieces[0].address;
    EXPECT_LT(first + c.size, kFourGb);
    if (c.below_4gb) EXPECT_EQ(first, reinterpret_cast<uintptr_t>(image));
    for (size_t i = 0; i < request.pieces.size(); i++) EXPECT_EQ(request.pieces[i].address, first + i * kPiece);
    EXPECT_EQ(Firmware().Flash(), bios);
    EXPECT_TRUE(std::equal(ec.begin(), ec.end(), Firmware().EcPart().begin()));
    EXPECT_EQ(Firmware().CallCount(0x15), 0u);
    if (!c.below_4gb) FreePool(image);
    PowerOff();
  }
}

// A firmware refusal, a platform without the service and an image that
// needs more pieces than one list page holds all fail; the last one is
// refused with a message before any call.
TEST_F(SecureFlashTest, CapsuleRefusals) {
  config_.secure_capsule = true;
  Boot();
  Bytes bios = img::BiosImage(kRom, "1.00.06", "VP-2000");
  Bytes flash = Firmware().Flash();
  UINT8 action = 0xAA;
  auto flash_capsule = [&](const Bytes &capsule) {
    return DRV(*driver_, SMI_SecureCapsuleFlash)(Place(capsule, true), static_cast<UINT32>(capsule.size()), &action);
  };

  // Unsigned: the firmware's own check refuses it.
  EXPECT_FALSE(flash_capsule(img::SecureContainer(bios, {}, {.signature = false})));
  EXPECT_EQ(Firmware().Calls().back().status, vp::kVortaBadSignature);
  EXPECT_EQ(action, 0);

  // Not offered.
  Firmware().Config().secure_capsule = false;
  EXPECT_FALSE(flash_capsule(img::SecureContainer(bios)));
  EXPECT_EQ(Firmware().Calls().back().status, vp::kVortaNotSupported);
  EXPECT_EQ(Firmware().Flash(), flash);

  // 255 pieces fit one page, 256 do not.
  Firmware().Config().secure_capsule = true;
  Firmware().ClearRecord();
  platform_.ClearConsole();
  std::vector<uint8_t> large(255u * kPiece + 1);
  {
    NoLeaks leaks(platform_);
    EXPECT_FALSE(DRV(*driver_, SMI_SecureCapsuleFlash)(large.data(), static_cast<UINT32>(large.size()), &action));
  }
  EXPECT_TRUE(Firmware().Calls().empty());
  EXPECT_TRUE(Contains(Console(), "Error: The image is too large for the secure flash interface.")) << Console();
}

// ------------------------------------------------------- OEM secure flash

// Validation first; only an authenticated image is flashed, and only a
// completed flash ends with the firmware's action. A failed validation hands
// the continue bit to the caller and never asks for the flash.
TEST_F(SecureFlashTest, OemSecureFlashValidatesThenFlashes) {
  const char *kNotAuthentic = "ROM file digital signature failed authentication.";
  const char *kCallError = "Some error occur during calling secure flash interface.";
  struct Case {
    const char *name;
    bool authenticated, continue_allowed, flash_done;
    std::vector<uint8_t> script;  // 4Ch statuses
    uint32_t size;
    bool result;
    UINT8 continue_out;
    std::vector<uint32_t> modes;
    const char *message;
    bool written;
  } cases[] = {
      {"flashed", true, false, true, {}, kRom, true, 0, {1, 0}, "Flash complete!", true},
      {"not authenticated, continue", false, true, true, {}, kRom, false, 1, {1}, kNotAuthentic, false},
      {"not authenticated", false, false, true, {}, kRom, false, 0, {1}, kNotAuthentic, false},
      {"flash failed", true, false, false, {}, kRom, false, 0, {1, 0}, "Secure update failed!", false},
      {"validation call failed", true, false, true, {0x01}, kRom, false, 0, {}, kCallError, false},
      // The firmware validates any size but writes only a whole ROM.
      {"flash call failed", true, false, true, {}, kRom + 0x1000, false, 0, {1, 0}, kCallError, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    config_.oem_secure_flash = true;
    config_.oem_authenticated = c.authenticated;
    config_.oem_continue_allowed = c.continue_allowed;
    config_.oem_flash_done = c.flash_done;
    config_.oem_action = 2;  // shut down
    Boot();
    if (!c.script.empty()) Firmware().ScriptStatus(0x4C, c.script);
    Bytes rom = img::BiosImage(c.size, "1.00.06", "VP-2000");
    Bytes before = Firmware().Flash();
    UINT8 *image = Place(rom, false);
    UINT8 continue_out = 0xAA;
    {
      NoLeaks leaks(platform_);
      EXPECT_EQ(DRV(*driver_, RunOemSecureFlash)(image, c.size, &continue_out), c.result);
    }
    EXPECT_EQ(continue_out, c.continue_out);
    std::vector<uint32_t> modes;
    for (const auto &r : Firmware().SecureFlashRequests()) {
      modes.push_back(r.mode);
      EXPECT_EQ(r.pieces.size(), (c.size + kPiece - 1) / kPiece);
      EXPECT_LT(r.pieces[0].address, kFourGb);
    }
    EXPECT_EQ(modes, c.modes);
    EXPECT_TRUE(Contains(Console(), c.message)) << Console();
    EXPECT_EQ(Firmware().Flash(), c.written ? rom : before);
    // The firmware's action 2 shuts down; nothing is closed otherwise.
    if (c.result) {
      ASSERT_EQ(Firmware().Completions().size(), 1u);
      EXPECT_EQ(Firmware().Completions()[0].action, 1);
    } else {
      EXPECT_TRUE(Firmware().Completions().empty());
    }
    FreePool(image);
    PowerOff();
    config_ = {};
  }
}

TEST_F(SecureFlashTest, OemSecureFlashRefusesAnImageLargerThanOneListPage) {
  config_.oem_secure_flash = true;
  Boot();
  Firmware().ClearRecord();
  std::vector<uint8_t> large(255u * kPiece + 1);
  UINT8 continue_out = 0xAA;
  EXPECT_FALSE(DRV(*driver_, RunOemSecureFlash)(large.data(), static_cast<UINT32>(large.size()), &continue_out));
  EXPECT_EQ(continue_out, 0);
  EXPECT_TRUE(Firmware().Calls().empty());
  EXPECT_TRUE(Contains(Console(), "Error: The image is too large for the secure flash interface.")) << Console();
}

// ------------------------------------------- the shell update's write paths

class SecureShellUpdateTest : public SecureFlashTest {
 protected:
  // The shell update's flow is in the driver (its placeholders refuse every write).
  bool FlowPresent() { return driver_->Symbol("RunShellUpdate") != nullptr; }
  // Operation 1 in a session opened by operation 0, the caller's image in
  // its pool; fails the test on a hang.
  EFI_STATUS Update(const Bytes &image) {
    EXPECT_TRUE(protocol_->InitialSmi());
    Firmware().ClearRecord();
    UINT8 *at = Place(image, false);
    EFI_STATUS status = EFI_ABORTED;
    EXPECT_TRUE(driver_->Run([&] { status = protocol_->ShellUpdate(at, static_cast<UINT32>(image.size())); }))
        << "the update hung";
    FreePool(at);
    return status;
  }
  // A ROM image of the running model, one version up; its bytes sum to 0.
  Bytes Rom() {
    Bytes rom = img::BiosImage(kRom, "VP2K.1.00.06", "VP-2000", 0x40100);
    img::ZeroByteSum(rom, 0x20);
    return rom;
  }
};

// A secure platform takes a signed container as a capsule: the firmware
// writes both parts, no block is written by the driver, and the shutdown
// follows the firmware's action before the session's own completion.
TEST_F(SecureShellUpdateTest, SecurePlatformTakesTheSignedContainerAsACapsule) {
  config_.secure_capsule = true;
  config_.capsule_action = 2;  // shut down
  Boot();
  if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
  Bytes bios = Rom(), ec = img::Filler(0x10000, 0x11);
  Bytes capsule = img::SecureContainer(bios, ec);
  EXPECT_EQ(Update(capsule), EFI_SUCCESS) << Console();
  const auto &requests = Firmware().SecureFlashRequests();
  ASSERT_EQ(requests.size(), 2u);  // the probe, then the capsule
  EXPECT_EQ(requests[1].size, capsule.size());
  EXPECT_EQ(Lengths(requests[1]), (std::vector<uint64_t>{kPiece, capsule.size() - kPiece}));
  EXPECT_EQ(requests[1].pieces[1].address, requests[1].pieces[0].address + kPiece);
  EXPECT_EQ(Firmware().Flash(), bios);
  EXPECT_TRUE(std::equal(ec.begin(), ec.end(), Firmware().EcPart().begin()));
  EXPECT_EQ(Firmware().CallCount(0x15), 0u);
  // The firmware hears of the write (1Ah) before the capsule, after the probes.
  auto sequence = Firmware().Sequence();
  auto hook = std::find(sequence.begin(), sequence.end(), 0x1A);
  EXPECT_NE(std::find(hook, sequence.end(), 0x48), sequence.end());
  ASSERT_GE(Firmware().Completions().size(), 2u);
  EXPECT_EQ(Firmware().Completions()[0].action, 1);  // the firmware's shutdown
  EXPECT_EQ(Firmware().Completions()[0].finish_value, 0);
}

// Refusals on a secure platform: a plain image and a container signed by an
// older tool before the firmware hears of a write (no 1Ah), a capsule the
// firmware refuses after it. Nothing is written in any case.
TEST_F(SecureShellUpdateTest, SecurePlatformRefusals) {
  struct Case {
    const char *name;
    bool container;
    std::optional<std::string> tool_version;
    std::vector<uint8_t> capsule_script;  // 48h statuses: the probe, the capsule
    const char *message;
    size_t oem_hooks;  // 1Ah calls: before the write and after a refused one
  } cases[] = {
      {"plain image", false, "1.2d", {}, "It only supports to flash secure BIOS on current platform.", 0},
      {"older signer", true, std::nullopt, {}, "The secure BIOS is signed by older version of security flash.", 0},
      {"capsule refused", true, "1.2d", {0x00, 0x01}, "The BIOS image to be updated is invalid or", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    config_.secure_capsule = true;
    Boot();
    if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
    if (!c.capsule_script.empty()) Firmware().ScriptStatus(0x48, c.capsule_script);
    Bytes flash = Firmware().Flash();
    Bytes rom = Rom();
    Bytes image = c.container ? img::SecureContainer(rom, {}, {.tool_version = c.tool_version}) : rom;
    EXPECT_EQ(Update(image), EFI_UNSUPPORTED);
    EXPECT_TRUE(Contains(Console(), c.message)) << Console();
    EXPECT_EQ(Firmware().CallCount(0x1A), c.oem_hooks);
    EXPECT_EQ(Firmware().CallCount(0x15), 0u);
    EXPECT_EQ(Firmware().Flash(), flash);
    PowerOff();
    config_ = {};
  }
}

// Without the capsule service a plain image is written block by block.
TEST_F(SecureShellUpdateTest, PlatformWithoutTheCapsuleServiceFlashesNormally) {
  Boot();
  if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
  Bytes rom = Rom();
  EXPECT_EQ(Update(rom), EFI_SUCCESS) << Console();
  EXPECT_EQ(Firmware().Flash(), rom);
  EXPECT_GT(Firmware().CallCount(0x15), 0u);
  EXPECT_FALSE(Global<BOOLEAN>("SecurePlatform"));
  EXPECT_TRUE(Firmware().SecureFlashRequests().empty());
}

// On a platform with the OEM secure flash the firmware validates and writes
// the image; a failed validation goes on with the block write only when the
// firmware allows it.
TEST_F(SecureShellUpdateTest, OemSecureFlashPath) {
  struct Case {
    const char *name;
    bool authenticated, continue_allowed, flash_done;
    EFI_STATUS status;
    bool block_writes;
    bool written;
  } cases[] = {
      {"authenticated", true, false, true, EFI_SUCCESS, false, true},
      {"not authenticated, continue", false, true, true, EFI_SUCCESS, true, true},
      {"not authenticated", false, false, true, EFI_UNSUPPORTED, false, false},
      {"flash failed", true, false, false, EFI_UNSUPPORTED, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    config_.oem_secure_flash = true;
    config_.oem_authenticated = c.authenticated;
    config_.oem_continue_allowed = c.continue_allowed;
    config_.oem_flash_done = c.flash_done;
    Boot();
    if (!FlowPresent()) GTEST_SKIP() << "the update flow has not landed";
    Bytes flash = Firmware().Flash();
    Bytes rom = Rom();
    EXPECT_EQ(Update(rom), c.status) << Console();
    EXPECT_EQ(Firmware().CallCount(0x15) > 0, c.block_writes);
    EXPECT_EQ(Firmware().Flash(), c.written ? rom : flash);
    PowerOff();
    config_ = {};
  }
}

}  // namespace
