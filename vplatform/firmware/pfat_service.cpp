// The platform's PFAT service behind 41h and 42h, and the power cut shared by
// every write path. Per block the driver announces the request size (41h type
// 0x58), sends the request (42h; CL 0xEF for a block with more to come, 0x00
// for the last, CH the block number) and asks for the error word (41h type
// 0x5A); the service takes the steps only in that order.
#include <algorithm>
#include <cstring>
#include <string>

#include "vplatform/firmware/vorta_firmware.h"

namespace vp {
namespace {

constexpr uint8_t kTypeWrite = 0x58;
constexpr uint8_t kTypeStatus = 0x5A;
constexpr uint8_t kFlagMore = 0xEF;
constexpr uint8_t kFlagLast = 0x00;
constexpr uint16_t kFlagUnsupported = 0x8000;
constexpr uint16_t kFlagValue = 0x2000;
constexpr uint32_t kListOffset = 0x20;
// Error words of the model's own refusals (a real service has its own set).
constexpr uint64_t kErrorBadRecord = 0xE000000000000001ull;
constexpr uint64_t kErrorBadData = 0xE000000000000002ull;
constexpr uint64_t kErrorUnsigned = 0xE000000000000003ull;
constexpr uint64_t kErrorLocked = 0xE000000000000004ull;
constexpr uint64_t kErrorOrder = 0xE000000000000005ull;
constexpr uint64_t kErrorRefused = 0xE000000000000006ull;

uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

struct Layout {
  size_t header, certificate;
  uint32_t blocks, record, data, signature;
  bool valid = false;
};

Layout ReadLayout(const std::vector<uint8_t> &image) {
  Layout l{};
  l.header = FindBytes(image, "$PFATHDR", 8);
  l.certificate = FindBytes(image, "$PFATCER", 8);
  if (l.header == std::string::npos || l.certificate == std::string::npos || l.header + kListOffset > image.size() ||
      l.certificate + kListOffset > image.size())
    return l;
  l.blocks = Get32(&image[l.header + 0x0C]);
  l.record = Get32(&image[l.header + 0x10]);
  l.data = Get32(&image[l.header + 0x14]);
  l.signature = Get32(&image[l.certificate + 0x10]);
  l.valid = true;
  return l;
}

}  // namespace

bool VortaFirmware::CutPower(std::vector<uint8_t> &part, uint64_t offset, uint64_t size) {
  if (power_cut_at_ <= 0 || --power_cut_at_ > 0) return false;
  // The block was erased when the power went; nothing of it was programmed.
  std::fill(part.begin() + offset, part.begin() + offset + size, 0xFF);
  powered_off_ = true;
  return true;
}

void VortaFirmware::PowerCutAtWrite(int n) { power_cut_at_ = n; }

bool VortaFirmware::ProgramPart(std::span<const uint8_t> image) {
  // The power goes in the erase block that holds the middle of the part:
  // the blocks before it are programmed, the ones behind it untouched.
  uint64_t start = 0, size = 0;
  for (const BlockRun &run : config_.block_map) {
    for (uint16_t i = 0; i < run.count && size == 0; i++) {
      uint64_t bytes = uint64_t{run.units} * 0x100;
      if (start + bytes > RomSize() / 2)
        size = bytes;
      else
        start += bytes;
    }
  }
  if (size == 0 || start >= RomSize()) start = 0, size = RomSize();
  size = std::min<uint64_t>(size, RomSize() - start);
  if (CutPower(flash_, start, size)) {
    std::copy(image.begin(), image.begin() + start, flash_.begin());
    return false;
  }
  std::copy(image.begin(), image.end(), flash_.begin());
  return true;
}

void VortaFirmware::EndTransfers() {
  pfat_step_ = PfatStep::kIdle;
  pfat_next_block_ = 0;
  pfat_announces_ = pfat_transfers_ = pfat_queries_ = 0;
  EcResetTransfer();
}

uint8_t VortaFirmware::PfatInfo(uint8_t *request) {
  const PfatServiceConfig &pfat = *config_.pfat;
  uint8_t type = request[8];
  uint32_t data_size = Get32(request + 10);
  ExtraDataReply reply;
  if (type == kTypeWrite) {
    if (pfat.fail_announce_at >= 0 && pfat_announces_++ >= pfat.fail_announce_at) return pfat.fail_status;
    // A new announcement before the last block's error word was fetched
    // would lose that word.
    if (pfat_step_ == PfatStep::kSent) return kVortaBadRequest;
    reply.physical_size = pfat.capacity;
    pfat_step_ = PfatStep::kAnnounced;
    pfat_announced_ = data_size;
  } else if (type == kTypeStatus) {
    if (pfat.fail_query_at >= 0 && pfat_queries_++ >= pfat.fail_query_at) return pfat.fail_status;
    if (pfat_step_ != PfatStep::kSent) return kVortaBadRequest;
    reply.reply_length = 24;
    reply.flags = kFlagValue;
    reply.value = pfat_error_word_;
    pfat_step_ = PfatStep::kIdle;
  } else {
    reply.flags = kFlagUnsupported;
  }
  PutExtraDataReply(request, reply);
  return kVortaSuccess;
}

uint8_t VortaFirmware::PfatTransfer(SMI_REGISTERS &r) {
  const PfatServiceConfig &pfat = *config_.pfat;
  uint32_t size = static_cast<uint32_t>(r.Rdi);
  uint8_t flag = static_cast<uint8_t>(r.Rcx), block = static_cast<uint8_t>(r.Rcx >> 8);
  if (pfat.fail_transfer_at >= 0 && pfat_transfers_++ >= pfat.fail_transfer_at) return pfat.fail_status;
  if (pfat_step_ != PfatStep::kAnnounced || size != pfat_announced_) return kVortaBadRequest;
  if (flag != kFlagMore && flag != kFlagLast) return kVortaBadRequest;
  pfat_step_ = PfatStep::kSent;
  pfat_error_word_ = PfatCheckBlock(block, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(r.Rsi)), size);
  if (powered_off_) return kVortaDeviceError;
  pfat_blocks_.push_back(PfatBlockWrite{block, flag, pfat_error_word_});
  if (pfat_error_word_ == 0 && flag == kFlagLast) {
    pfat_completed_++;
    pfat_next_block_ = 0;
  }
  return kVortaSuccess;
}

uint64_t VortaFirmware::PfatCheckBlock(uint8_t block, const uint8_t *request, uint32_t size) {
  const PfatServiceConfig &pfat = *config_.pfat;
  Layout l = ReadLayout(pfat.image);
  if (!l.valid || block >= l.blocks || uint64_t{l.record} + l.data + l.signature != size) return kErrorBadRecord;
  // Blocks go up in number; none follows the last one.
  if (block < pfat_next_block_) return kErrorOrder;
  const uint8_t *record = &pfat.image[l.header + kListOffset + size_t{block} * l.record];
  const uint8_t *data = &pfat.image[size_t{block} * l.data];
  const uint8_t *signature = &pfat.image[l.certificate + kListOffset + size_t{block} * l.signature];
  if (memcmp(request, record, l.record) != 0) return kErrorBadRecord;
  if (memcmp(request + l.record, data, l.data) != 0) return kErrorBadData;
  const uint8_t *sent_signature = request + l.record + l.data;
  if (memcmp(sent_signature, signature, l.signature) != 0 ||
      std::all_of(sent_signature, sent_signature + l.signature, [](uint8_t b) { return b == 0; }))
    return kErrorUnsigned;
  uint64_t address = pfat.base + uint64_t{block} * l.data;
  if (!InRom(address, l.data)) return kErrorBadRecord;
  if (auto word = pfat.error_words.find(block); word != pfat.error_words.end()) return word->second;
  if (Overlaps(config_.write_locked, static_cast<uint32_t>(address), l.data)) return kErrorLocked;
  // The service reports a block the part did not take in the error word.
  if (RefuseWrite()) return kErrorRefused;
  if (CutPower(flash_, address - RomBase(), l.data)) return kErrorLocked;
  memcpy(&flash_[address - RomBase()], data, l.data);
  pfat_next_block_ = block + 1;
  return 0;
}

}  // namespace vp
