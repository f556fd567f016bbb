// Element stepping of the UEFI I/O widths, shared by the PCI Root Bridge I/O
// and CPU I/O models. Host only.
#pragma once

#include <cstdint>
#include <cstring>

#include "efi/efi.h"

namespace vp {

// Normal widths step the address and the buffer, FIFO widths only the
// buffer, fill widths only the address. Calls element(address, bytes, size)
// once per element, size 1, 2, 4 or 8; the element's bytes are little-endian
// in the caller's buffer. Returns EFI_INVALID_PARAMETER for an unknown width
// or a NULL buffer.
template <class Element>
EFI_STATUS ForEachIoElement(EFI_IO_WIDTH width, uint64_t address, uintptr_t count, void *buffer, Element element) {
  if (buffer == nullptr || width >= EfiIoWidthMaximum) return EFI_INVALID_PARAMETER;
  const uint8_t size = uint8_t(1u << (width & 3));
  const bool step_address = width < EfiIoWidthFifoUint8 || width >= EfiIoWidthFillUint8;
  const bool step_buffer = width < EfiIoWidthFillUint8;
  auto *bytes = static_cast<uint8_t *>(buffer);
  for (uintptr_t i = 0; i < count; i++) {
    element(address, bytes, size);
    if (step_address) address += size;
    if (step_buffer) bytes += size;
  }
  return EFI_SUCCESS;
}

// Address of the last byte an access touches (for range checks).
inline uint64_t IoLastByte(EFI_IO_WIDTH width, uint64_t address, uintptr_t count) {
  const uint8_t size = uint8_t(1u << (width & 3));
  const bool step_address = width < EfiIoWidthFifoUint8 || width >= EfiIoWidthFillUint8;
  return address + (step_address && count ? (count - 1) * size : 0) + size - 1;
}

inline uint32_t LoadLe(const uint8_t *bytes, uint8_t size) {
  uint32_t value = 0;
  memcpy(&value, bytes, size > 4 ? 4 : size);
  return value;
}
inline void StoreLe(uint8_t *bytes, uint8_t size, uint32_t value) { memcpy(bytes, &value, size > 4 ? 4 : size); }

}  // namespace vp
