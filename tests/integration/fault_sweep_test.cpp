// Every SMI of a whole update meets a fault, one call at a time: a failure
// status, a corrupted read-back, a refused write, a power cut, or a block
// write that answers success but leaves its data wrong; each on a fresh
// platform with a freshly loaded driver. Whatever the fault, the driver
// reports success only for a finished update, aborts the session after a
// failure and touches no block after that, leaves every block of both parts
// old or new (a power cut may leave its one block erased, a bad write its
// one block wrong), frees what it took and prints no success text after a
// failure.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flashdrv/core/embedded.h"
#include "tests/support/firmware_fixture.h"
#include "tests/support/image_builder.h"

namespace {

using test::FirmwareTest;
using test::image::Bytes;
namespace img = test::image;
using vp::FaultKind;

constexpr uint32_t kRom = 0x80000;  // the default virtual part: 8 blocks of 64 KB
constexpr uint32_t kRomBase = 0xFFF80000;
constexpr uint32_t kBlock = 0x10000;    // erase block of the BIOS part and of the EC part
constexpr uint32_t kEcImage = 0x20000;  // two EC blocks, the whole EC part

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

const char *FaultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kStatus:
      return "failure status";
    case FaultKind::kCorruptRead:
      return "corrupted read-back";
    case FaultKind::kRefusedWrite:
      return "refused write";
    case FaultKind::kPowerCut:
      return "power cut";
    case FaultKind::kBadWrite:
      return "bad write";
  }
  return "?";
}

// A ROM image of the running model, one version up; its bytes sum to 0.
Bytes Rom() {
  Bytes rom = img::BiosImage(kRom, "VP2K.1.00.06", "VP-2000", 0x40100);
  img::ZeroByteSum(rom, 0x20);
  return rom;
}

// One kind of update: the platform it runs on, the caller's image and
// switches, and the operation that runs it.
struct UpdateKind {
  const char *name;
  std::function<void(vp::FirmwareConfig &)> platform;
  std::function<void(FUNCTIONAL_SWITCH &)> switches;
  Bytes image;
  bool secure_operation = false;  // operation 6 with the image as the BIOS, else operation 1
  bool verified = true;           // blocks are read back after writing (else a bad write goes unseen)
  std::u16string keys;            // the user's answers
};

// What one run left behind.
struct Outcome {
  EFI_STATUS status = EFI_ABORTED;
  std::vector<vp::VortaCall> calls;
  std::vector<vp::CompletionCall> completions;
  Bytes flash, ec;
  std::string console, log;
  bool powered_off = false;
};

// A block access: what a closed session must never see again.
bool BlockAccess(const vp::VortaCall &c) {
  return c.function == 0x14 || c.function == 0x41 || vp::VortaFirmware::WritesFlash(c.function, c.in);
}
bool Abort(const vp::VortaCall &c) { return c.function == 0x16 && c.in.Rcx == 0; }

// The completion calls asked for, as CH:CL: the distinct ones and the last.
std::pair<std::set<uint16_t>, uint16_t> CompletionRequests(const std::vector<vp::VortaCall> &calls) {
  std::pair<std::set<uint16_t>, uint16_t> out{{}, 0xFFFF};
  for (const vp::VortaCall &c : calls) {
    if (c.function != 0x16) continue;
    out.first.insert(static_cast<uint16_t>(c.in.Rcx));
    out.second = static_cast<uint16_t>(c.in.Rcx);
  }
  return out;
}
// The completions the firmware took, as {clear CMOS, action, finish value}.
std::vector<std::vector<int>> Finishes(const std::vector<vp::CompletionCall> &calls) {
  std::vector<std::vector<int>> out;
  for (const vp::CompletionCall &c : calls) out.push_back({c.clear_cmos, c.action, c.finish_value});
  return out;
}

class FaultSweepTest : public FirmwareTest {
 protected:
  // The update on a fresh platform, with the fault (if any) at the given
  // call counted from the first SMI of the driver's load. Operation 1 runs
  // as the shell utility runs it: in the session operation 0 opens, and not
  // at all when that fails.
  Outcome RunOnce(const UpdateKind &kind, std::optional<std::pair<size_t, FaultKind>> fault) {
    Fresh();
    kind.platform(config_);
    firmware_ = std::make_unique<vp::VortaFirmware>(platform_, config_);
    const test::PlatformUsage usage = test::PlatformUsage::Of(platform_);
    if (fault) Firmware().InjectFault(fault->first, fault->second);
    LoadDriver();
    std::filesystem::path log = OpenDriverLog(4);
    kind.switches(Switch());
    for (char16_t key : kind.keys) platform_.PushKey(key);
    UINT8 *image = Pool(kind.image.size());
    std::copy(kind.image.begin(), kind.image.end(), image);
    const size_t log_start = ReadFile(log).size();

    Outcome out;
    auto size = static_cast<UINT32>(kind.image.size());
    EXPECT_TRUE(driver_->Run([&] {
      if (kind.secure_operation)
        out.status = protocol_->RunSecureUpdate(image, size, nullptr, 0);
      else
        out.status = protocol_->InitialSmi() ? protocol_->ShellUpdate(image, size) : EFI_UNSUPPORTED;
    })) << "the update hung";
    out.calls = Firmware().Calls();
    out.completions = Firmware().Completions();
    out.flash = Firmware().Flash();
    out.ec = Firmware().EcPart();
    out.console = Console();
    out.log = ReadFile(log).substr(log_start);
    out.powered_off = Firmware().PoweredOff();

    // One driver load per run: everything it took is back after its unload.
    EXPECT_EQ(driver_->Unload(), EFI_SUCCESS);
    ReleaseTestBuffers();
    usage.ExpectBack(platform_);
    return out;
  }

  void Fresh() {
    driver_.reset();
    firmware_.reset();
    firmware_buffers_.clear();
    pool_blocks_.clear();
    if (!log_dir_.empty()) std::filesystem::remove_all(log_dir_);
    config_ = {};
    platform_.~Platform();
    new (&platform_) vp::Platform();
  }

  // The part's contents before any update: the board's ROM and an erased EC.
  void Before(const UpdateKind &kind, Bytes &flash, Bytes &ec) {
    Fresh();
    kind.platform(config_);
    vp::VortaFirmware firmware(platform_, config_);
    flash = firmware.Flash();
    ec = firmware.EcPart();
  }

  // Each block of `part` holds its old or its new data, or is the one block
  // the fault damaged: erased by a power cut, or badly written (`any`).
  static void CheckBlocks(const char *name, const Bytes &part, const Bytes &old, const Bytes &now, bool any,
                          int &damaged) {
    ASSERT_EQ(part.size(), old.size());
    for (size_t at = 0; at < part.size(); at += kBlock) {
      size_t n = std::min<size_t>(kBlock, part.size() - at);
      auto equal = [&](const Bytes &other) {
        return std::equal(part.begin() + at, part.begin() + at + n, other.begin() + at);
      };
      if (equal(old) || equal(now)) continue;
      if (any || std::all_of(part.begin() + at, part.begin() + at + n, [](uint8_t b) { return b == 0xFF; })) {
        damaged++;
        continue;
      }
      ADD_FAILURE() << name << " block at 0x" << std::hex << at << " is neither old nor new";
    }
  }

  // Runs `kind` once without a fault, then once per call and fault kind
  // that applies there; returns the number of faulted runs.
  size_t Sweep(const UpdateKind &kind) {
    const int failures_before = Failures();
    Bytes old_flash, old_ec;
    Before(kind, old_flash, old_ec);
    const Outcome ref = RunOnce(kind, std::nullopt);
    EXPECT_EQ(ref.status, EFI_SUCCESS) << kind.name << ": the fault-free update fails\n" << ref.console;
    EXPECT_TRUE(ref.flash != old_flash || ref.ec != old_ec) << kind.name << ": the fault-free update writes nothing";
    const size_t n = ref.calls.size();
    smis_ = n;
    size_t runs = 0;
    if (Failures() != failures_before) return runs;
    for (size_t i = 0; i < n; i++) {
      const vp::VortaCall &target = ref.calls[i];
      for (FaultKind fault : {FaultKind::kStatus, FaultKind::kCorruptRead, FaultKind::kRefusedWrite,
                              FaultKind::kPowerCut, FaultKind::kBadWrite}) {
        if (fault == FaultKind::kCorruptRead && target.function != 0x14) continue;
        if (fault == FaultKind::kBadWrite && (target.function != 0x15 || !kind.verified)) continue;
        if (fault == FaultKind::kRefusedWrite && !vp::VortaFirmware::WritesFlash(target.function, target.in)) continue;
        std::ostringstream what;
        what << kind.name << ", call " << i << " of " << n << " (function " << std::hex << std::uppercase
             << int{target.function} << "h), " << FaultName(fault);
        SCOPED_TRACE(what.str());
        Outcome out = RunOnce(kind, std::make_pair(i, fault));
        runs++;
        failed_runs_ += out.status != EFI_SUCCESS;
        Check(ref, old_flash, old_ec, out, fault, target.function);
        // The first faulty run of a kind says enough about it.
        if (Failures() != failures_before) return runs;
      }
    }
    return runs;
  }

  void Check(const Outcome &ref, const Bytes &old_flash, const Bytes &old_ec, const Outcome &out, FaultKind fault,
             uint8_t faulted_function) {
    const bool success = out.status == EFI_SUCCESS;
    // 1. Success only for a finished update: both parts new and the same
    // completion as without the fault (unless the power went at it).
    // A consent call (19h) that fails reads as the firmware declining the
    // flash, and a declined flash ends as done with nothing written.
    auto consent =
        std::find_if(out.calls.rbegin(), out.calls.rend(), [](const vp::VortaCall &c) { return c.function == 0x19; });
    const bool declined = consent != out.calls.rend() && consent->status != vp::kVortaSuccess &&
                          consent->status != vp::kVortaNotSupported;
    if (success && declined) {
      EXPECT_TRUE(out.flash == old_flash && out.ec == old_ec) << "written after the firmware declined";
    } else if (success) {
      EXPECT_TRUE(out.flash == ref.flash) << "success reported, BIOS part not updated";
      EXPECT_TRUE(out.ec == ref.ec) << "success reported, EC part not updated";
      // The completion call never fails toward the driver's caller: one the
      // firmware could not take (the fault hit it, or the power is gone) must
      // still have been asked for.
      EXPECT_EQ(CompletionRequests(out.calls), CompletionRequests(ref.calls)) << "completion calls differ";
      if (faulted_function != 0x16 && !out.powered_off)
        EXPECT_EQ(Finishes(out.completions), Finishes(ref.completions)) << "completions the firmware took differ";
    } else {
      EXPECT_EQ(out.status, EFI_UNSUPPORTED);
    }
    // 2. After a failure the session ends with an abort (no final action);
    // no completion call of a failed update asks for one. A closed session
    // sees no block access.
    auto first_completion =
        std::find_if(out.calls.begin(), out.calls.end(), [](const vp::VortaCall &c) { return c.function == 0x16; });
    // A session is open from the first protect map or flash table answer.
    const bool session = std::any_of(out.calls.begin(), out.calls.end(), [](const vp::VortaCall &c) {
      return (c.function == 0x12 || c.function == 0x13) && c.status == vp::kVortaSuccess;
    });
    if (!success) {
      if (session) {
        ASSERT_NE(first_completion, out.calls.end()) << "failure without a completion call";
        EXPECT_TRUE(std::any_of(out.calls.begin(), out.calls.end(), Abort)) << "failure without an abort";
      }
      for (const vp::VortaCall &c : out.calls)
        if (c.function == 0x16) EXPECT_TRUE(Abort(c)) << "a failed update's completion asks for an action";
      for (const vp::CompletionCall &c : out.completions)
        EXPECT_EQ(c.finish_value, 0) << "finish value after a failure";
    }
    for (auto c = first_completion; c != out.calls.end(); ++c)
      EXPECT_FALSE(BlockAccess(*c)) << "function " << std::hex << int{c->function} << "h after the completion call";
    // 3. Each block old or new; a power cut may leave its one block erased,
    // a bad write its one block wrong.
    int damaged = 0;
    const bool bad_write = fault == FaultKind::kBadWrite;
    CheckBlocks("BIOS", out.flash, old_flash, ref.flash, bad_write, damaged);
    CheckBlocks("EC", out.ec, old_ec, ref.ec, bad_write, damaged);
    EXPECT_LE(damaged, fault == FaultKind::kPowerCut || bad_write ? 1 : 0) << "erased or damaged blocks";
    // 5. No success text after a failure; the BIOS stage's own line only
    // when the BIOS part holds the new image.
    if (!success) {
      for (const char *text : {"Flash complete!", "Updating EC complete."})
        EXPECT_FALSE(Contains(out.console, text)) << "console: " << text;
      for (const char *text : {"FlashROM (Secure update OK)", "FlashROM (OEM secure flash OK)",
                               "<=== RunShellUpdate\r\n", "<=== RunSecureUpdate\r\n"})
        EXPECT_FALSE(Contains(out.log, text)) << "log: " << text;
      if (out.flash != ref.flash) EXPECT_FALSE(Contains(out.log, "Flash Completed")) << "log: Flash Completed";
    }
  }

  static void TearDownTestSuite() {
    if (total_runs_ != 0) printf("fault sweep: all kinds: %zu runs\n", total_runs_);
  }
  static inline size_t total_runs_ = 0;
  size_t smis_ = 0;         // of the fault-free update
  size_t failed_runs_ = 0;  // faulted runs whose update failed

  static int Failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  // Runs per kind, and how many of them ended in a failure.
  void Report(const char *name, size_t runs) {
    RecordProperty(std::string("runs_") + name, static_cast<int>(runs));
    printf("fault sweep: %s: %zu SMIs, %zu runs, %zu failed\n", name, smis_, runs, failed_runs_);
    total_runs_ += runs;
    failed_runs_ = 0;
  }
};

const std::function<void(vp::FirmwareConfig &)> kPlainPlatform = [](vp::FirmwareConfig &) {};
const std::function<void(FUNCTIONAL_SWITCH &)> kNoSwitches = [](FUNCTIONAL_SWITCH &) {};

// Operation 1 with every kind of write path, and operation 6; without
// retries every failing call ends its step, which walks the error paths.
std::vector<UpdateKind> UpdateKinds() {
  const Bytes rom = Rom();
  Bytes ec_and_bios = img::Filler(kEcImage, 0x61);
  ec_and_bios.insert(ec_and_bios.end(), rom.begin(), rom.end());
  const Bytes pfat = img::PfatImage(rom, kBlock).image;
  const Bytes ec = img::Filler(kEcImage, 0x61);
  const Bytes capsule = img::SecureContainer(rom, img::Filler(kBlock, 0x11));
  auto pfat_platform = [pfat](vp::FirmwareConfig &c) { c.pfat = vp::PfatServiceConfig{pfat, kRomBase}; };
  auto capsule_platform = [](vp::FirmwareConfig &c) { c.secure_capsule = true; };
  auto oem_platform = [](vp::FirmwareConfig &c) { c.oem_secure_flash = true; };
  auto ec_with_bios = [](FUNCTIONAL_SWITCH &s) { s.UpdateEcWithBiosAndPercentage = 1; };
  auto partial = [](FUNCTIONAL_SWITCH &s) {
    s.UpdateFSA = 1;
    s.UpdateOffset = 0x10000;
    s.UpdateSize = 0x20000;
    s.UpdateAddress = kRomBase + 0x10000;
  };
  auto no_retries = [](std::function<void(FUNCTIONAL_SWITCH &)> more) {
    return [more](FUNCTIONAL_SWITCH &s) {
      more(s);
      s.SMIErrorRetryCount = 0;
    };
  };
  return {
      {"NormalUpdate", kPlainPlatform, kNoSwitches, rom},
      {"PfatUpdate", pfat_platform, kNoSwitches, pfat},
      {"EcWithBios", kPlainPlatform, ec_with_bios, ec_and_bios},
      {"PartialUpdate", kPlainPlatform, partial, rom},
      {"SecureCapsule", capsule_platform, kNoSwitches, capsule},
      {"OemSecureFlash", oem_platform, kNoSwitches, rom},
      {"SecureUpdateOperation6", kPlainPlatform, kNoSwitches, rom, true},
      {"EcOnly", kPlainPlatform, [](FUNCTIONAL_SWITCH &s) { s.UpdateEcWithPercentage = 1; }, ec},
      {"ConfirmedByTheUser", kPlainPlatform, [](FUNCTIONAL_SWITCH &s) { s.Confirm = 1; }, rom, false, true, u"y"},
      {"NormalUpdateNoRetries", kPlainPlatform, no_retries(kNoSwitches), rom},
      // Without the read-back a refused write is seen only in its status.
      {"NormalUpdateNoRetriesNoVerify", kPlainPlatform,
       no_retries([](FUNCTIONAL_SWITCH &s) { s.VerifyAfterWrite = 0; }), rom, false, false},
      {"EcWithBiosNoRetries", kPlainPlatform, no_retries(ec_with_bios), ec_and_bios},
      {"PartialUpdateNoRetries", kPlainPlatform, no_retries(partial), rom},
      {"SecureCapsuleNoRetries", capsule_platform, no_retries(kNoSwitches), capsule},
      {"OemSecureFlashNoRetries", oem_platform, no_retries(kNoSwitches), rom},
  };
}

class EveryCallTest : public FaultSweepTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EveryCallTest, FailsSafely) {
  const UpdateKind kind = UpdateKinds().at(GetParam());
  Report(kind.name, Sweep(kind));
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, EveryCallTest, ::testing::Range<size_t>(0, UpdateKinds().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) { return UpdateKinds()[info.param].name; });

}  // namespace
