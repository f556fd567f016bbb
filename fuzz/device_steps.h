// The bench of the devfwupd harness and its seeds: the updater loaded on the
// device board, the external device's two I2C ports answered by a hostile
// target, the NVS area's controller slots and the TSC frequency table.
#pragma once

#include "devfwupd/devfwupd.h"
#include "efi/efi_chipset.h"
#include "fuzz/fuzz_support.h"
#include "vplatform/devices/device_board.h"

namespace fuzz {

// A device on the bus that answers from a byte stream: one byte per START
// (bit 0: acknowledged; bits 1 to 7: the number of the write in this
// transaction that is refused, 0 for none) and one byte per byte read. With
// the stream used up it no longer answers. Recording lets the target behind
// answer and writes the stream that replays its answers.
class HostileI2cTarget : public vp::I2cTarget {
 public:
  HostileI2cTarget(std::vector<uint8_t> &record, const uint8_t *&data, size_t &left, bool &recording,
                   vp::I2cTarget &inner)
      : record_(record), data_(data), left_(left), recording_(recording), inner_(inner) {}
  bool Start(bool read) override {
    writes_ = 0;
    if (recording_) {
      bool ack = inner_.Start(read);
      start_at_ = record_.size();
      record_.push_back(ack ? 1 : 0);
      return ack;
    }
    if (left_ == 0) return false;
    uint8_t b = Take();
    refused_write_ = b >> 1;
    return b & 1;
  }
  bool Write(uint8_t byte) override {
    writes_++;
    if (recording_) {
      bool ack = inner_.Write(byte);
      if (!ack && (record_[start_at_] >> 1) == 0 && writes_ < 128)
        record_[start_at_] |= static_cast<uint8_t>(writes_ << 1);
      return ack;
    }
    return writes_ != refused_write_;
  }
  uint8_t Read() override {
    if (recording_) {
      uint8_t b = inner_.Read();
      record_.push_back(b);
      return b;
    }
    return Take();
  }
  void Stop() override {
    if (recording_) inner_.Stop();
  }

 private:
  uint8_t Take() {
    if (left_ == 0) return 0xFF;
    left_--;
    return *data_++;
  }
  std::vector<uint8_t> &record_;
  const uint8_t *&data_;
  size_t &left_;
  bool &recording_;
  vp::I2cTarget &inner_;
  size_t start_at_ = 0;
  unsigned writes_ = 0, refused_write_ = 0;
};

class DeviceBench : public Bench {
 public:
  static DeviceBench &Get() {
    static DeviceBench *bench = new DeviceBench();
    return *bench;
  }
  // The NVS bytes that hold the I2C controllers' BARs.
  static constexpr size_t kNvsSlots = 0x1D0, kNvsSlotBytes = 0x70;

  // One update: the library set up against `tsc_hz` (0: no table) and the
  // NVS slots, the device answering from `stream` (or recorded), the
  // protocol's Update, and the library's clean-up.
  void Update(uint64_t tsc_hz, const std::vector<uint8_t> &nvs, const uint8_t *stream, size_t size) {
    vp::FillPhysical(board.nvs_area + kNvsSlots, 0, kNvsSlotBytes);
    vp::CopyPhysical(board.nvs_area + kNvsSlots, nvs.data(), std::min(nvs.size(), kNvsSlotBytes));
    const EFI_GUID tsc_guid = TSC_FREQUENCY_TABLE_GUID;
    if (tsc_hz != 0)
      board.InstallTscFrequencyTable(tsc_hz);
    else
      platform.InstallConfigurationTable(tsc_guid, nullptr);
    void *board_table = platform.FindConfigurationTable(tsc_guid);
    auto setup = driver->Fn<decltype(LibrarySetup)>("LibrarySetup");
    auto update = driver->Fn<decltype(::Update)>("Update");
    auto cleanup = driver->Fn<decltype(LibraryCleanup)>("LibraryCleanup");
    auto work = [&] {
      data_ = stream;
      left_ = size;
      board.device.Memory() = old_image;
      driver->Run([&] {
        setup(driver->ImageHandle(), platform.SystemTable());
        update();
      });
      driver->Run([&] { cleanup(); });
      // A frequency the updater measured stays published, in its own pool
      // block, for the rest of the boot; the next input boots without it.
      void *published = platform.FindConfigurationTable(tsc_guid);
      if (published != nullptr && published != board_table) {
        platform.InstallConfigurationTable(tsc_guid, board_table);
        platform.BootServices()->FreePool(published);
      }
      board.ClearRecords();
    };
    // A recording runs once; a fuzz input under the bench's checks.
    if (recording_)
      work();
    else
      Run(work);
  }
  void Record(bool on) {
    recording_ = on;
    recorded.clear();
  }
  // The device's answers: its firmware version as the device reports it.
  void ReportVersion(std::optional<std::array<uint8_t, 4>> version) { board.device.reported_version = version; }
  std::vector<uint8_t> recorded;

 private:
  DeviceBench()
      : board(platform),
        version_(recorded, data_, left_, recording_, board.device.VersionPort()),
        register_(recorded, data_, left_, recording_, board.device.RegisterPort()) {
    // The updater's waits spin on the TSC with a pause per poll. A pause of
    // 10 us cuts the polls per wait tenfold; every wait still lasts at least
    // what it asked for, as on a CPU that an SMI can hold for longer than that.
    platform.SetCpuPauseNs(10000);
    old_image = Image(1, 2);
    std::vector<uint8_t> new_image = Image(1, 3);
    vp::CopyPhysical(board.image, new_image.data(), new_image.size());
    board.InstallNvs();
    // The device holds the new firmware while the driver loads: nothing to do.
    board.device.Memory() = new_image;
    driver = platform.Load(vp::ModulePath("devfwupd_host.so"), "DeviceUpdateEntry");
    if (driver->EntryStatus() != EFI_SUCCESS) Finding("devfwupd does not load on the bench");
    for (int c = 0; c < vp::I2cControllers::kCount; c++) board.i2c[c].record_accesses = false;
    board.i2c[0].Attach(vp::ExternalDevice::kVersionAddress, &version_);
    board.i2c[0].Attach(vp::ExternalDevice::kRegisterAddress, &register_);
  }
  // A device image whose version bytes say major.minor.
  static std::vector<uint8_t> Image(uint8_t major, uint8_t minor) {
    std::vector<uint8_t> image(DEVICE_IMAGE_SIZE);
    uint32_t x = 0x9E3779B9u * (minor + 1);
    for (auto &b : image) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    const uint8_t version[4] = {major, minor, 0x40, 0x41};
    std::copy(version, version + 4, image.begin() + DEVICE_IMAGE_VERSION_OFFSET);
    return image;
  }

 public:
  vp::DeviceBoard board;
  std::vector<uint8_t> old_image;

 private:
  const uint8_t *data_ = nullptr;
  size_t left_ = 0;
  bool recording_ = false;
  HostileI2cTarget version_, register_;
};

}  // namespace fuzz
