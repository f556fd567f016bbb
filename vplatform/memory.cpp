// Physical memory of the virtual PC: host memory mapped at the same numeric
// addresses, with pool and page allocators that keep per-block accounting.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vplatform/internal.h"

#ifdef VP_SANITIZER_LAYOUT
#include <sanitizer/asan_interface.h>
#endif

namespace vp {
namespace {

#ifdef VP_SANITIZER_LAYOUT
// AddressSanitizer's fixed x86-64 layout: the shadow byte of an address lies
// at (address >> 3) + kShadowOffset; the low shadow covers memory below
// kShadowOffset and the protected gap above it the shadow of the shadow.
constexpr uint64_t kShadowOffset = 0x7FFF8000;
constexpr uint64_t kShadowGapStart = 0x8FFF7000;
constexpr uint64_t kShadowGapEnd = 0x10007FFF8000ULL;
// Mappings in the gap start above the shadow of all memory below 4 GB, so
// that no mapping lies on another one's shadow.
constexpr uint64_t kGapMappingStart = 0xA0000000;
static_assert(kGapMappingStart > kShadowGapStart && ((kFourGb >> 3) + kShadowOffset) <= kGapMappingStart);
// Pool guard bytes and freed blocks are poisoned: the driver's accesses to
// them stop at once instead of being found when the block is freed.
void Poison(uint64_t base, uint64_t size) { ASAN_POISON_MEMORY_REGION(Phys(base), size); }
void Unpoison(uint64_t base, uint64_t size) { ASAN_UNPOISON_MEMORY_REGION(Phys(base), size); }
#else
void Poison(uint64_t, uint64_t) {}
void Unpoison(uint64_t, uint64_t) {}
#endif

constexpr uint64_t kPoolAlign = 16;
// Guard bytes behind every pool block; a write past the block's end shows
// up as changed guard bytes when the block is freed.
constexpr uint64_t kPoolGuard = 16;
constexpr uint8_t kGuardFill = 0xFD;

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

bool ValidMemoryType(EFI_MEMORY_TYPE type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory) return false;
  // 0x70000000.. are OEM and 0x80000000.. OS-defined types, both allowed.
  return type < EfiMaxMemoryType || type >= 0x70000000u;
}

}  // namespace

// ------------------------------------------------------------------- arena

std::optional<uint64_t> Arena::Take(uint64_t size, uint64_t align, uint64_t end) {
  for (auto it = free_.begin(); it != free_.end() && it->first < end; ++it) {
    uint64_t start = AlignUp(it->first, align);
    if (start + size < start) continue;  // wraps
    if (start + size <= it->first + it->second && start + size <= end) {
      Carve(it, start, size);
      return start;
    }
  }
  return std::nullopt;
}

bool Arena::TakeAt(uint64_t start, uint64_t size) {
  auto it = free_.upper_bound(start);
  if (it == free_.begin()) return false;
  --it;
  if (start + size > it->first + it->second) return false;
  Carve(it, start, size);
  return true;
}

void Arena::Carve(std::map<uint64_t, uint64_t>::iterator it, uint64_t start, uint64_t size) {
  uint64_t free_start = it->first, free_end = it->first + it->second;
  free_.erase(it);
  if (start > free_start) free_[free_start] = start - free_start;
  if (start + size < free_end) free_[start + size] = free_end - (start + size);
}

void Arena::Give(uint64_t start, uint64_t size) {
  auto next = free_.lower_bound(start);
  if (next != free_.end() && next->first == start + size) {
    size += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      prev->second += size;
      return;
    }
  }
  free_[start] = size;
}

// ---------------------------------------------------------------- mappings

void Platform::Impl::MapFixed(uint64_t base, uint64_t size, bool noreserve) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | (noreserve ? MAP_NORESERVE : 0);
#ifdef VP_SANITIZER_LAYOUT
  // A fixed range in the sanitizer's protected gap (the flash window, the
  // firmware-reserved area) replaces that part of the gap, and its shadow,
  // also in the gap, is mapped as zeros (addressable). Nothing may lie on the
  // low shadow itself.
  if (base < kShadowGapEnd && base + size > kShadowOffset) {
    if (base < kGapMappingStart || base + size > kFourGb)
      throw std::runtime_error("virtual platform: a sanitizer build cannot map physical memory at this address");
    uint64_t shadow = ((base >> 3) + kShadowOffset) & ~uint64_t{EFI_PAGE_SIZE - 1};
    uint64_t shadow_end = AlignUp(((base + size) >> 3) + kShadowOffset, EFI_PAGE_SIZE);
    for (auto [at, len] : {std::pair{base, size}, std::pair{shadow, shadow_end - shadow}}) {
      if (mmap(Phys(at), len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) ==
          MAP_FAILED)
        throw std::runtime_error(std::string("virtual platform: cannot map in the sanitizer gap: ") + strerror(errno));
      gap_holes.emplace_back(at, len);
    }
    plain.emplace_back(base, size);
    return;
  }
#endif
  void *want = Phys(base);
  void *got = mmap(want, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (got == MAP_FAILED || got != want) {
    std::string why = got == MAP_FAILED ? strerror(errno) : "the range is in use";
    if (got != MAP_FAILED) munmap(got, size);
    char where[64];
    snprintf(where, sizeof where, "0x%llX-0x%llX", (unsigned long long)base, (unsigned long long)(base + size));
    throw std::runtime_error(std::string("virtual platform: cannot map physical memory ") + where + ": " + why +
                             " (another Platform alive, or the executable is not position independent?)");
  }
  plain.emplace_back(base, size);
}

bool Platform::Impl::IsPlainMemory(uint64_t address, uint64_t size) const {
  for (auto &[base, len] : plain)
    if (address >= base && address + size <= base + len) return true;
  return false;
}

bool Platform::Impl::ReadPlain(uint64_t address, uint8_t width, uint32_t *value) const {
  if (!IsPlainMemory(address, width)) return false;
  memcpy(value, Phys(address), width);
  return true;
}

bool Platform::Impl::WritePlain(uint64_t address, uint8_t width, uint32_t value) {
  if (!IsPlainMemory(address, width)) return false;
  memcpy(Phys(address), &value, width);
  return true;
}

uint8_t *Platform::MapPhysical(uint64_t base, uint64_t size) {
  if (impl_->IsPlainMemory(base, size)) return Phys(base);
  if (base % EFI_PAGE_SIZE != 0) throw std::invalid_argument("MapPhysical: base must be page aligned");
  impl_->MapFixed(base, AlignUp(size, EFI_PAGE_SIZE), false);
  return Phys(base);
}

// --------------------------------------------------------------------- pool

EFI_STATUS Platform::Impl::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr || !ValidMemoryType(type)) return EFI_INVALID_PARAMETER;
  if (pool_failures.Next()) return EFI_OUT_OF_RESOURCES;
  uint64_t reserved = AlignUp(size, kPoolAlign) + kPoolGuard;
  if (reserved < size) return EFI_OUT_OF_RESOURCES;
  auto base = pool.Take(reserved, kPoolAlign, pool.limit());
  if (!base) return EFI_OUT_OF_RESOURCES;
  blocks[*base] = Block{size, reserved, type, true, &pool};
  // Pool memory is not zeroed by the firmware either.
  Unpoison(*base, reserved);
  memset(Phys(*base), kFreshFill, size);
  memset(Phys(*base + size), kGuardFill, reserved - size);
  Poison(*base + size, reserved - size);
  *buffer = Phys(*base);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::FreePool(void *buffer) {
  auto it = blocks.find(reinterpret_cast<uintptr_t>(buffer));
  if (buffer == nullptr || it == blocks.end() || !it->second.pool) {
    ++invalid_frees;
    return EFI_INVALID_PARAMETER;
  }
  const Block &b = it->second;
  Unpoison(it->first, b.reserved);
  const uint8_t *guard = Phys(it->first + b.size);
  for (uint64_t i = 0; i < b.reserved - b.size; ++i) {
    if (guard[i] != kGuardFill) {
      ++pool_overruns;
      break;
    }
  }
  memset(Phys(it->first), kFreedFill, b.reserved);
  Poison(it->first, b.reserved);
  b.arena->Give(it->first, b.reserved);
  blocks.erase(it);
  return EFI_SUCCESS;
}

// -------------------------------------------------------------------- pages

EFI_STATUS Platform::Impl::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || how >= MaxAllocateType || !ValidMemoryType(type) || pages == 0) return EFI_INVALID_PARAMETER;
  if (page_failures.Next()) return EFI_OUT_OF_RESOURCES;
  if (pages > (UINT64_MAX >> 12)) return EFI_OUT_OF_RESOURCES;
  uint64_t size = uint64_t(pages) * EFI_PAGE_SIZE;

  std::optional<uint64_t> base;
  Arena *from = nullptr;
  if (how == AllocateAddress) {
    uint64_t want = *memory;
    if (want % EFI_PAGE_SIZE != 0) return EFI_NOT_FOUND;
    for (Arena *a : {&low, &below4g, &pool}) {
      if (want >= a->base() && want + size <= a->limit() && a->TakeAt(want, size)) {
        base = want;
        from = a;
        break;
      }
    }
    if (!base) return EFI_NOT_FOUND;
  } else {
    // AllocateMaxAddress: the last byte of the range lies at or below
    // *memory. The arenas are tried from the top down: pages without a limit
    // come from above 4 GB like pool.
    uint64_t end = how == AllocateMaxAddress && *memory != UINT64_MAX ? *memory + 1 : UINT64_MAX;
    for (Arena *a : {&pool, &below4g, &low}) {
      if ((base = a->Take(size, EFI_PAGE_SIZE, end))) {
        from = a;
        break;
      }
    }
    if (!base) return how == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  blocks[*base] = Block{size, size, type, false, from};
  Unpoison(*base, size);
  memset(Phys(*base), kFreshFill, size);
  *memory = *base;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory % EFI_PAGE_SIZE != 0 || pages == 0) {
    ++invalid_frees;
    return EFI_INVALID_PARAMETER;
  }
  uint64_t size = uint64_t(pages) * EFI_PAGE_SIZE;
  auto it = blocks.upper_bound(memory);
  if (it != blocks.begin()) --it;
  if (it == blocks.end() || it->second.pool || memory < it->first || memory + size > it->first + it->second.size ||
      memory + size < memory) {
    ++invalid_frees;
    return EFI_NOT_FOUND;
  }
  // Freeing part of a page allocation is allowed; the rest stays allocated.
  Block b = it->second;
  uint64_t head = memory - it->first, tail = it->first + b.size - (memory + size);
  uint64_t block_base = it->first;
  blocks.erase(it);
  if (head) blocks[block_base] = Block{head, head, b.type, false, b.arena};
  if (tail) blocks[memory + size] = Block{tail, tail, b.type, false, b.arena};
  memset(Phys(memory), kFreedFill, size);
  Poison(memory, size);
  b.arena->Give(memory, size);
  return EFI_SUCCESS;
}

// ----------------------------------------------------------- accounting API

size_t Platform::PoolBlocksInUse() const {
  size_t n = 0;
  for (auto &[base, b] : impl_->blocks) n += b.pool;
  return n;
}

size_t Platform::PoolBytesInUse() const {
  size_t n = 0;
  for (auto &[base, b] : impl_->blocks)
    if (b.pool) n += b.size;
  return n;
}

size_t Platform::PagesInUse() const {
  size_t n = 0;
  for (auto &[base, b] : impl_->blocks)
    if (!b.pool) n += b.size / EFI_PAGE_SIZE;
  return n;
}

size_t Platform::InvalidFrees() const { return impl_->invalid_frees; }
size_t Platform::PoolOverruns() const { return impl_->pool_overruns; }

void Platform::FailPoolAllocations(int count, int skip) { impl_->pool_failures = FailureScript{skip, count}; }

void Platform::FailPageAllocations(int count, int skip) { impl_->page_failures = FailureScript{skip, count}; }

std::optional<Allocation> Platform::FindAllocation(const void *address) const {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto it = impl_->blocks.upper_bound(a);
  if (it == impl_->blocks.begin()) return std::nullopt;
  --it;
  const Block &b = it->second;
  if (a >= it->first + std::max<uint64_t>(b.size, 1)) return std::nullopt;
  return Allocation{it->first, b.size, b.type, b.pool};
}

std::vector<Allocation> Platform::Allocations() const {
  std::vector<Allocation> out;
  for (auto &[base, b] : impl_->blocks) out.push_back(Allocation{base, b.size, b.type, b.pool});
  return out;
}

}  // namespace vp
