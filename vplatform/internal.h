// State of the virtual PC shared by the files of the platform core. The
// UEFI services are plain C functions without a context argument; they reach
// this state through Impl::Get().
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hal/host/hal_host.h"
#include "vplatform/platform.h"

namespace vp {

struct FileObject;

inline bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }
inline bool GuidLess(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) < 0; }

// First-fit allocator over one fixed range of the address space.
class Arena {
 public:
  Arena(uint64_t base, uint64_t limit) : base_(base), limit_(limit) { free_[base] = limit - base; }
  uint64_t base() const { return base_; }
  uint64_t limit() const { return limit_; }
  // Lowest aligned free range of `size` bytes ending at or below `end`.
  std::optional<uint64_t> Take(uint64_t size, uint64_t align, uint64_t end);
  // Exactly [start, start + size), if all of it is free.
  bool TakeAt(uint64_t start, uint64_t size);
  void Give(uint64_t start, uint64_t size);

 private:
  void Carve(std::map<uint64_t, uint64_t>::iterator it, uint64_t start, uint64_t size);
  uint64_t base_, limit_;
  std::map<uint64_t, uint64_t> free_;  // start -> size, address order, coalesced
};

struct Block {
  uint64_t size;      // requested bytes (pool) or pages * 4096
  uint64_t reserved;  // bytes taken from the arena
  EFI_MEMORY_TYPE type;
  bool pool;
  Arena *arena;
};

struct ProtocolEntry {
  EFI_GUID guid;
  void *iface;
  uint64_t seq;  // installation order
};

struct HandleRecord {
  std::list<ProtocolEntry> protocols;  // list: GUID pointers handed out stay valid
};

struct Event {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  std::optional<EFI_GUID> group;
  bool signaled = false;
  bool wait_for_key = false;
};

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first: the protocol pointer is the volume
  std::string root;
};

struct DriverRecord;

// How a guarded run ended when it did not return.
enum RunEnd : int { kRunReturned = 0, kRunDeadLoop = 1, kRunHung = 2 };

struct Platform::Impl {
  static Impl *current;
  static Impl &Get();
  Platform *owner = nullptr;

  Impl();
  ~Impl();

  // ---- clock
  uint64_t now_ns = 0;
  // Device timers sorted by (due time, id); they fire as the clock passes
  // them. A device keeps a few pending at most, so a sorted vector costs no
  // allocation per timer where a map would cost one.
  struct Timer {
    uint64_t at_ns, id;
    std::function<void()> fn;
  };
  std::vector<Timer> timers;
  uint64_t next_timer_id = 1;
  // Moves the clock forward, firing every timer that falls due on the way
  // with the clock at its due time.
  void Advance(uint64_t ns);
  std::vector<StallRecord> stalls;
  uint64_t tsc_hz = kDefaultTscHz;
  uint64_t cpu_pause_ns = kCpuPauseNs;
  int64_t wall_base_seconds = 0;  // wall clock (seconds since 1970) at now_ns == wall_base_ns
  uint64_t wall_base_ns = 0;
  int16_t time_zone = 2047;  // EFI_UNSPECIFIED_TIMEZONE
  uint8_t daylight = 0;
  uint64_t monotonic_count = 0;
  EFI_TPL tpl = TPL_APPLICATION;

  // ---- memory
  Arena low{kLowPageBase, kLowPageLimit};            // pages below 16 MB
  Arena below4g{kPageBase, kPageLimit};              // pages below 4 GB
  Arena pool{kPoolBase, kPoolLimit};                 // pool and unlimited pages, above 4 GB
  std::map<uint64_t, Block> blocks;                  // live allocations by base
  std::vector<std::pair<uint64_t, uint64_t>> plain;  // mapped plain memory (base, size)
  // Sanitizer builds: ranges taken out of the sanitizer's protected gap
  // (memory and its shadow), given back to the gap when the platform goes.
  std::vector<std::pair<uint64_t, uint64_t>> gap_holes;
  size_t invalid_frees = 0;
  size_t pool_overruns = 0;
  FailureScript pool_failures, page_failures;
  void MapFixed(uint64_t base, uint64_t size, bool noreserve);
  bool IsPlainMemory(uint64_t address, uint64_t size) const;
  // A register-width access to mapped plain memory; false when the address
  // is not plain memory. Kept with the memory code, which the fuzz build
  // always sanitizes, since the address comes from a driver.
  bool ReadPlain(uint64_t address, uint8_t width, uint32_t *value) const;
  bool WritePlain(uint64_t address, uint8_t width, uint32_t value);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);

  // ---- tables
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  std::u16string vendor = u"Virtual Platform";
  std::vector<EFI_CONFIGURATION_TABLE> config;
  void UpdateSystemTable();  // entry count, pointer and CRC after a change
  void InitBootServices();
  void InitRuntimeServices();

  // ---- protocol database
  std::map<EFI_HANDLE, std::unique_ptr<HandleRecord>> handles;
  std::vector<EFI_HANDLE> handle_order;
  uint64_t install_seq = 0;
  HandleRecord *FindHandle(EFI_HANDLE handle) const;
  ProtocolEntry *FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  EFI_HANDLE CreateHandle();
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *iface);
  std::vector<EFI_HANDLE> Locate(const EFI_GUID *guid) const;  // NULL: all handles

  // ---- events
  std::map<EFI_EVENT, std::unique_ptr<Event>> events;
  Event *FindEvent(EFI_EVENT event) const;
  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                         const EFI_GUID *group, EFI_EVENT *out);
  EFI_STATUS Signal(EFI_EVENT event);
  bool IsSignaled(Event &event);

  // ---- variables
  std::vector<Variable> variables;
  Variable *FindVariable(const std::u16string &name, const EFI_GUID &guid);
  std::vector<ResetRecord> resets;

  // ---- console
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  SIMPLE_TEXT_OUTPUT_MODE con_mode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
  EFI_HANDLE console_handle = nullptr;
  std::u16string console_text;
  std::vector<ConsoleEvent> console_events;
  std::deque<EFI_INPUT_KEY> keys;
  uint64_t empty_key_reads = 0;
  void InitConsole();

  // ---- file system
  std::vector<std::unique_ptr<Volume>> volumes;
  std::set<FileObject *> files;
  FailureScript file_write_failures;
  FailureScript file_read_failures;
  FileObject *FindFile(EFI_FILE_PROTOCOL *file) const;
  void CloseAllFiles();

  // ---- devices
  struct IoRange {
    uint16_t first;
    uint32_t count;
    IoReadFn read;
    IoWriteFn write;
  };
  struct MmioRange {
    uint64_t base, size;
    MmioReadFn read;
    MmioWriteFn write;
  };
  std::vector<IoRange> io_ranges;  // later mappings take precedence
  std::vector<MmioRange> mmio_ranges;
  SmiFn smi;
  std::vector<IoAccess> unclaimed_io;
  std::vector<MmioAccess> unclaimed_mmio;
  bool interrupts = true;
  uint32_t IoRead(uint16_t port, uint8_t width);
  void IoWrite(uint16_t port, uint8_t width, uint32_t value);
  uint32_t MmioRead(uint64_t address, uint8_t width);
  void MmioWrite(uint64_t address, uint8_t width, uint32_t value);

  // ---- driver runs
  std::vector<jmp_buf *> run_guards;  // innermost last
  [[noreturn]] void EndRun(RunEnd how);
  // Calls f() under a guard; returns how it ended.
  template <class F>
  RunEnd Guarded(F &&f);
  std::map<EFI_HANDLE, DriverRecord *> drivers;        // by image handle
  std::list<EFI_LOADED_IMAGE_PROTOCOL> caller_images;  // CreateImageHandle
  EFI_STATUS UnloadImage(EFI_HANDLE image);
};

// A loaded driver as the platform sees it (owned by LoadedDriver::Impl).
struct DriverRecord {
  Platform::Impl *platform = nullptr;  // cleared when the platform goes first
  EFI_HANDLE image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // the module's mapped segments
  bool Contains(const void *p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (auto &[lo, hi] : ranges)
      if (a >= lo && a < hi) return true;
    return false;
  }
};

template <class F>
__attribute__((noinline)) RunEnd Platform::Impl::Guarded(F &&f) {
  jmp_buf guard;
  run_guards.push_back(&guard);
  // A longjmp lands here with the RunEnd value; nothing below the guard
  // frame has destructors that must run (driver code is freestanding).
  volatile RunEnd ended = kRunReturned;
  switch (setjmp(guard)) {
    case 0:
      try {
        f();
      } catch (...) {
        run_guards.pop_back();
        throw;
      }
      break;
    case kRunDeadLoop:
      ended = kRunDeadLoop;
      break;
    default:
      ended = kRunHung;
      break;
  }
  run_guards.pop_back();
  return ended;
}

uint32_t Crc32(const void *data, size_t size);
// Seconds and nanoseconds since 1970-01-01 UTC as an EFI_TIME.
EFI_TIME EfiTimeFromUnix(int64_t seconds, uint32_t nanoseconds);

}  // namespace vp
