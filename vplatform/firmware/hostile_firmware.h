// A platform firmware that answers the flash service from a byte stream,
// for fuzzing what the driver does with firmware answers. While bytes
// remain, every call of the flash service takes its status (AL), AH, ECX
// and the contents of every buffer the function fills from the stream, as
// much of each buffer as the function's contract allows and the caller's
// allocation holds; once the stream is used up, the model behind it answers.
// Recording runs the model and writes its answers in the same layout, so a
// recorded session replays through the stream unchanged. A set of functions
// can be named to aim the stream at them while the model answers every other
// call. Host only.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "vplatform/firmware/vorta_firmware.h"

namespace vp {

class HostileFirmware {
 public:
  // Takes the SMI path in front of `model`; gives it back when destroyed.
  HostileFirmware(Platform &platform, VortaFirmware &model);
  ~HostileFirmware();
  HostileFirmware(const HostileFirmware &) = delete;
  HostileFirmware &operator=(const HostileFirmware &) = delete;

  // The next calls answer from these bytes (not copied: keep them alive).
  void Answer(const uint8_t *data, size_t size);
  // The model answers; its answers from now on make up Recorded().
  void Record();
  const std::vector<uint8_t> &Recorded() const { return recorded_; }
  // Only calls of these functions take (or record) stream answers; an
  // empty set, the default, means every function.
  void Only(std::set<uint8_t> functions) { only_ = std::move(functions); }
  // Calls answered from the stream since Answer.
  size_t HostileCalls() const { return hostile_calls_; }

 private:
  struct Span {
    uint8_t *data;
    uint64_t size;
  };
  void OnSmi(SMI_REGISTERS &registers, uint8_t value, uint16_t port);
  // The buffers `function` fills, bounded by the allocations they lie in.
  std::vector<Span> Buffers(uint8_t function, const SMI_REGISTERS &registers) const;
  Span Bounded(uint64_t address, uint64_t contract) const;
  uint8_t Take();

  Platform &platform_;
  VortaFirmware &model_;
  SmiFn model_handler_;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0, at_ = 0;
  bool recording_ = false;
  std::vector<uint8_t> recorded_;
  size_t hostile_calls_ = 0;
  std::set<uint8_t> only_;
};

}  // namespace vp
