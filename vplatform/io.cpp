// Port I/O and MMIO routing to the devices of the virtual PC.

#include "vplatform/internal.h"

namespace vp {
namespace {

// Mask for an access of `width` bytes: 1 gives 0xFF, 2 gives 0xFFFF, and 4 or more give all 32
// bits, since shifting a 32-bit value by 32 is undefined.
uint32_t WidthMask(uint8_t width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace

// Each access first costs kIoAccessNs of virtual time, so due device timers fire before the
// handler runs. Ranges are searched newest first, and a range without a read handler falls through
// to older ones.
uint32_t Platform::Impl::IoRead(uint16_t port, uint8_t width) {
  Advance(kIoAccessNs);
  for (auto it = io_ranges.rbegin(); it != io_ranges.rend(); ++it)
    if (port >= it->first && port < it->first + it->count && it->read) return it->read(port, width) & WidthMask(width);
  // Nothing drives the bus: the read floats high.
  unclaimed_io.push_back(IoAccess{false, port, width, WidthMask(width)});
  return WidthMask(width);
}

// The value is masked before any handler sees it. For example, a 1-byte write of 0x1234 delivers
// 0x34, and that masked value is what gets logged if no range claims it.
void Platform::Impl::IoWrite(uint16_t port, uint8_t width, uint32_t value) {
  Advance(kIoAccessNs);
  value &= WidthMask(width);
  for (auto it = io_ranges.rbegin(); it != io_ranges.rend(); ++it) {
    if (port >= it->first && port < it->first + it->count && it->write) {
      it->write(port, width, value);
      return;
    }
  }
  unclaimed_io.push_back(IoAccess{true, port, width, value});
}

// Devices come first, then mapped plain memory, then the floating all-ones value. Testing address
// - base < size cannot overflow for a range that ends at the top of the address space.
uint32_t Platform::Impl::MmioRead(uint64_t address, uint8_t width) {
  Advance(kIoAccessNs);
  for (auto it = mmio_ranges.rbegin(); it != mmio_ranges.rend(); ++it)
    if (address >= it->base && address - it->base < it->size && it->read)
      return it->read(address, width) & WidthMask(width);
  uint32_t value = 0;
  if (ReadPlain(address, width, &value)) return value;
  unclaimed_mmio.push_back(MmioAccess{false, address, width, WidthMask(width)});
  return WidthMask(width);
}

void Platform::Impl::MmioWrite(uint64_t address, uint8_t width, uint32_t value) {
  Advance(kIoAccessNs);
  value &= WidthMask(width);
  for (auto it = mmio_ranges.rbegin(); it != mmio_ranges.rend(); ++it) {
    if (address >= it->base && address - it->base < it->size && it->write) {
      it->write(address, width, value);
      return;
    }
  }
  if (WritePlain(address, width, value)) return;
  unclaimed_mmio.push_back(MmioAccess{true, address, width, value});
}

// The 16-bit count is widened to 32 bits, so first_port + count cannot wrap, and a range may cover
// port 0xFFFF.
void Platform::MapIo(uint16_t first_port, uint16_t count, IoReadFn read, IoWriteFn write) {
  impl_->io_ranges.push_back(Impl::IoRange{first_port, count, std::move(read), std::move(write)});
}

void Platform::MapMmio(uint64_t base, uint64_t size, MmioReadFn read, MmioWriteFn write) {
  impl_->mmio_ranges.push_back(Impl::MmioRange{base, size, std::move(read), std::move(write)});
}

void Platform::SetSmiHandler(SmiFn handler) { impl_->smi = std::move(handler); }
const SmiFn &Platform::SmiHandler() const { return impl_->smi; }

const std::vector<Platform::IoAccess> &Platform::UnclaimedIo() const { return impl_->unclaimed_io; }
const std::vector<Platform::MmioAccess> &Platform::UnclaimedMmio() const { return impl_->unclaimed_mmio; }

bool Platform::InterruptsEnabled() const { return impl_->interrupts; }
void Platform::SetInterruptsEnabled(bool enabled) { impl_->interrupts = enabled; }

}  // namespace vp
