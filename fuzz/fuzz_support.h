// What every harness shares: a reader over the fuzzer's bytes, and benches
// that keep one virtual platform and one loaded driver for the whole run
// (loading a module per input would cost more than the input). After every
// input the platform's own books are checked: a pool block overrun, a bad
// free or a block that leaks on every repetition ends the run as a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "vplatform/firmware/vorta_firmware.h"
#include "vplatform/platform.h"

namespace fuzz {

// Takes values from the front of the input; an exhausted input yields zeros.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  size_t Left() const { return size_ - at_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  // Up to `count` bytes (fewer when the input ends).
  std::vector<uint8_t> Bytes(size_t count) {
    count = std::min(count, Left());
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Left()); }
  // A length byte, then that many UTF-16 characters (a NUL ends the text).
  std::u16string Text16() {
    size_t chars = Byte();
    std::u16string text;
    for (size_t i = 0; i < chars && Left() >= 2; i++) text.push_back(static_cast<char16_t>(U16()));
    return text;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

[[noreturn]] inline void Finding(const std::string &what) {
  fprintf(stderr, "FINDING: %s\n", what.c_str());
  abort();
}

// A driver loaded once on a platform that lives as long as the process.
class Bench {
 public:
  // Runs one input's work in the driver and checks the platform afterwards.
  // Work that leaves more pool blocks or pages behind is run once more: a
  // block kept for the driver's life is replaced, a leak grows again.
  void Run(const std::function<void()> &work) {
    size_t pool = platform.PoolBlocksInUse(), pages = platform.PagesInUse();
    Once(work);
    if (platform.PoolBlocksInUse() <= pool && platform.PagesInUse() <= pages) return;
    // FUZZ_RERUN=1 tells which inputs run twice (a cost worth knowing).
    if (getenv("FUZZ_RERUN") != nullptr)
      fprintf(stderr, "rerun: pool %zu -> %zu, pages %zu -> %zu\n", pool, platform.PoolBlocksInUse(), pages,
              platform.PagesInUse());
    pool = platform.PoolBlocksInUse();
    pages = platform.PagesInUse();
    Once(work);
    if (platform.PoolBlocksInUse() > pool || platform.PagesInUse() > pages)
      Finding("memory leaked on every run: pool blocks " + std::to_string(pool) + " -> " +
              std::to_string(platform.PoolBlocksInUse()) + ", pages " + std::to_string(pages) + " -> " +
              std::to_string(platform.PagesInUse()));
  }

  template <class F>
  F *Fn(const char *name) const {
    F *f = driver->Fn<F>(name);
    if (f == nullptr) Finding(std::string("the driver exports no ") + name);
    return f;
  }
  template <class T>
  T &Var(const char *name) const {
    T *v = driver->Var<T>(name);
    if (v == nullptr) Finding(std::string("the driver exports no ") + name);
    return *v;
  }

  vp::Platform platform;
  std::unique_ptr<vp::LoadedDriver> driver;

 private:
  void Once(const std::function<void()> &work) {
    driver->Run(work);
    if (driver->Hung()) Finding("the driver waits for input that never comes");
    if (platform.PoolOverruns() != 0) Finding("a pool block was written past its end");
    if (platform.InvalidFrees() != 0) Finding("the driver freed memory it does not own");
    // FUZZ_CONSOLE=1 shows what the driver printed, for looking into an input.
    if (getenv("FUZZ_CONSOLE") != nullptr) fprintf(stderr, "%s\n", platform.ConsoleUtf8().c_str());
    platform.ClearRecords();
  }
};

// A board with a 64 KB part of sixteen 4 KB blocks, for harnesses that run
// whole updates: every image, copy and compare is an eighth of the default
// board's, the paths are the same.
vp::FirmwareConfig SmallBoard();
constexpr uint32_t kSmallRomSize = 0x10000;
constexpr uint32_t kSmallRomBase = 0xFFFF0000;

// flashdrv on the firmware model with its default board.
class FlashBench : public Bench {
 public:
  // The first call builds the bench, on the default board or on `config`.
  static FlashBench &Get(const vp::FirmwareConfig *config = nullptr);
  vp::FirmwareConfig config;
  std::unique_ptr<vp::VortaFirmware> firmware;
  struct FLASH_SERVICE_PROTOCOL *protocol = nullptr;

  // A zero-filled buffer below 4 GB (pages), released by the bench's next
  // input or at exit; for buffers the caller hands to the firmware.
  uint8_t *FirmwareBuffer(size_t bytes);
  // Releases the buffers of the previous input and the firmware's record.
  void NextInput();

  // For harnesses whose operations release the driver's image buffers (16 MB
  // and 2 MB; every shell update does): instead of the next Initialize
  // allocating and clearing them again, the bench keeps the blocks the
  // driver allocated at load. A release makes a block inaccessible; each
  // call hands both back to the driver cleared, as a fresh allocation would
  // be.
  // Call at the start of every input.
  void KeepImageBuffers();
  // Puts the flash and EC parts back as they were when the bench was built:
  // an input starts from the same part whatever the previous one wrote.
  void RestoreParts();

 private:
  explicit FlashBench(const vp::FirmwareConfig &config);
  static EFI_STATUS EFIAPI FreePagesHook(EFI_PHYSICAL_ADDRESS address, UINTN pages);
  std::vector<std::pair<uint64_t, uint64_t>> buffers_;  // base, pages
  struct KeptBuffer {
    const char *variable;
    uint64_t base, bytes;
    bool released;
  };
  std::vector<KeptBuffer> kept_;
  EFI_FREE_PAGES platform_free_pages_ = nullptr;
  std::vector<uint8_t> flash_at_start_, ec_at_start_;
};

}  // namespace fuzz
