// The virtual PC: UEFI services, memory at real addresses, devices and the
// loader that runs a host build of a driver on it. Host only.
//
// One Platform exists at a time in a process (the UEFI services are plain C
// function pointers without a context argument, so they reach the platform
// through Platform::Current()). Typical use:
//
//   vp::Platform platform;                       // fresh memory, tables, console
//   auto driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
//   auto *proto = static_cast<FLASH_SERVICE_PROTOCOL *>(platform.LocateProtocol(guid));
//   bool returned = driver->Run([&] { proto->ShellUpdate(image, size); });
//   DRV(*driver, FormatString)(...);             // exported driver function
//   EXPECT_EQ(platform.PoolBlocksInUse(), 0u);   // nothing leaked
//
// Destroy the LoadedDriver before the Platform.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "hal/hal.h"

namespace vp {

// Fixed physical layout of the virtual PC (host addresses equal physical ones).
constexpr uint64_t kLegacyBase = 0xE0000;  // legacy BIOS area, 128 KB
constexpr uint64_t kLegacySize = 0x20000;
constexpr uint64_t kLowPageBase = 0x100000;  // page memory below 16 MB
constexpr uint64_t kLowPageLimit = 0x1000000;
// AddressSanitizer keeps its low shadow at 0x7FFF8000 and a protected gap
// above it; a sanitizer build (the fuzzers) keeps page memory below both.
// The fuzz build defines VP_SANITIZER_LAYOUT for all of the platform: the
// layout belongs to the program, and some of its files are built without
// sanitizers.
#ifndef VP_SANITIZER_LAYOUT
#if defined(__SANITIZE_ADDRESS__)
#define VP_SANITIZER_LAYOUT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VP_SANITIZER_LAYOUT 1
#endif
#endif
#endif
constexpr uint64_t kPageBase = 0x10000000;  // page memory below 4 GB
constexpr uint64_t kFourGb = 0x100000000ULL;
#if UINTPTR_MAX > 0xFFFFFFFFu
#ifdef VP_SANITIZER_LAYOUT
constexpr uint64_t kPageLimit = 0x70000000;
#else
constexpr uint64_t kPageLimit = 0xC0000000;
#endif
// Pool and pages without an address limit lie above 4 GB, as on a machine
// with more memory than that. The range sits where a sanitizer's shadow
// memory leaves the address space free, and its low 32 bits fall into the
// hole between kPageLimit and 4 GB: an address cut to 32 bits names no
// allocation.
constexpr uint64_t kPoolBase = 0x1001C0000000ULL;
constexpr uint64_t kPoolLimit = 0x100200000000ULL;
#else
// A 32-bit host (the IA32 image's pointer width) has no memory above 4 GB,
// and its libraries, heap mappings and stack fill the top 2 GB: page and
// pool memory share the range below 2 GB, as on an IA32 machine.
constexpr uint64_t kPageLimit = 0x50000000;
constexpr uint64_t kPoolBase = 0x50000000;
constexpr uint64_t kPoolLimit = 0x70000000;
#endif
// Pool lies above 4 GB only where host pointers can reach it.
constexpr bool kPoolAboveFourGb = kPoolBase >= kFourGb;

// Virtual time that one hardware access costs: a TSC read, a port or MMIO
// access. Busy waits on the TSC or a timer port therefore always end.
constexpr uint64_t kTscReadNs = 10;
constexpr uint64_t kIoAccessNs = 100;
// A spin-wait hint (PAUSE) takes this long on current processors.
constexpr uint64_t kCpuPauseNs = 40;
constexpr uint64_t kDefaultTscHz = 2000000000ULL;
// Consecutive empty ReadKeyStroke calls after which the driver is taken to
// wait for a key that the test never scripted; the run ends (Hung()).
constexpr uint64_t kKeyWaitLimit = 100000;

// Pattern of freshly allocated (never zeroed) and of freed memory.
constexpr uint8_t kFreshFill = 0xAF;
constexpr uint8_t kFreedFill = 0xDF;

// Plain memory of the virtual PC at a physical address.
inline uint8_t *Phys(uint64_t address) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)); }

// Byte-by-byte stores into physical memory. A sanitizer build maps the fixed
// ranges above 2 GB (the flash window) where the sanitizer's own memset and
// memcpy refuse to write; plain stores reach them.
inline void FillPhysical(uint8_t *to, uint8_t value, size_t size) {
  for (size_t i = 0; i < size; i++) static_cast<volatile uint8_t *>(to)[i] = value;
}
inline void CopyPhysical(uint8_t *to, const uint8_t *from, size_t size) {
  for (size_t i = 0; i < size; i++) static_cast<volatile uint8_t *>(to)[i] = from[i];
}

// Scripted fault injection: `skip` calls pass, then `count` calls fail.
// Device and firmware models use it for their own faults too.
struct FailureScript {
  int skip = 0, count = 0;
  bool Next() {
    if (count <= 0) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    --count;
    return true;
  }
};

struct ConsoleEvent {
  enum Kind { kText, kAttribute, kClear, kCursor } kind;
  std::u16string text;  // kText
  uintptr_t value = 0;  // kAttribute: the attribute; kCursor: column << 16 | row
};

// One live pool block or page range.
struct Allocation {
  uint64_t base;
  uint64_t size;  // bytes requested (pool) or pages * 4096
  EFI_MEMORY_TYPE type;
  bool pool;
};

struct ResetRecord {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
};

struct StallRecord {
  uint64_t microseconds;
  uint64_t at_ns;  // virtual time when the stall began
};

// Handlers for port I/O and MMIO ranges claimed by devices.
using IoReadFn = std::function<uint32_t(uint16_t port, uint8_t width)>;
using IoWriteFn = std::function<void(uint16_t port, uint8_t width, uint32_t value)>;
using MmioReadFn = std::function<uint32_t(uint64_t address, uint8_t width)>;
using MmioWriteFn = std::function<void(uint64_t address, uint8_t width, uint32_t value)>;
using SmiFn = std::function<void(SMI_REGISTERS &registers, uint8_t smi_value, uint16_t port)>;

class LoadedDriver;

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  static Platform *Current();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();

  // ---- memory
  // Pool blocks and pages currently allocated (for leak checks).
  size_t PoolBlocksInUse() const;
  size_t PoolBytesInUse() const;
  size_t PagesInUse() const;
  // Make the next n pool (or page) allocations fail with EFI_OUT_OF_RESOURCES;
  // `skip` allocations succeed first.
  void FailPoolAllocations(int count, int skip = 0);
  void FailPageAllocations(int count, int skip = 0);
  // Map [base, base+size) as plain memory (e.g. the flash window); returns it.
  uint8_t *MapPhysical(uint64_t base, uint64_t size);
  // FreePool/FreePages of something that is not a live allocation (NULL,
  // double free, foreign pointer, FreePool of pages): the call fails with
  // EFI_INVALID_PARAMETER (EFI_NOT_FOUND for pages) and is counted here.
  size_t InvalidFrees() const;
  // Pool blocks whose guard bytes behind the block were overwritten, found
  // when the block was freed.
  size_t PoolOverruns() const;
  // The live allocation containing `address`, if any.
  std::optional<Allocation> FindAllocation(const void *address) const;
  std::vector<Allocation> Allocations() const;

  // ---- console
  std::u16string ConsoleText() const;  // every OutputString concatenated
  std::string ConsoleUtf8() const;     // the same, narrowed (non-ASCII -> '?')
  const std::vector<ConsoleEvent> &ConsoleEvents() const;
  void ClearConsole();
  uintptr_t ConsoleAttribute() const;
  void RemoveConsole();  // ConOut, ConIn and StdErr = NULL, their protocols uninstalled
  void PushKey(char16_t unicode, uint16_t scan_code = 0);
  size_t PendingKeys() const;

  // ---- virtual clock
  uint64_t NowNs() const;
  // Moves the clock forward; device timers due on the way fire in order.
  void AdvanceNs(uint64_t ns);
  // A device timer: `fn` runs when the clock reaches `at_ns` (with NowNs()
  // reading at_ns), on the access, TSC read or stall that passes it; a time
  // already passed fires on the next advance. Returns an id for CancelTimer.
  uint64_t AddTimer(uint64_t at_ns, std::function<void()> fn);
  void CancelTimer(uint64_t id);
  const std::vector<StallRecord> &Stalls() const;
  void SetTime(const EFI_TIME &time);  // what GetTime reports (advances with the clock)
  EFI_TIME Time() const;
  // Time-stamp counter rate; the counter is NowNs scaled by it.
  void SetTscFrequency(uint64_t hz);
  uint64_t TscFrequency() const;
  // Virtual time of one spin-wait hint (kCpuPauseNs unless set). A fuzz
  // bench lengthens it: a wait of the same length then polls fewer times.
  void SetCpuPauseNs(uint64_t ns);

  // ---- variables
  void SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                   const std::vector<uint8_t> &data);
  std::optional<std::vector<uint8_t>> GetVariable(const std::u16string &name, const EFI_GUID &guid,
                                                  uint32_t *attributes = nullptr) const;

  // Forgets the records kept for tests (console, stalls, resets, unclaimed
  // accesses), for a long run of many inputs on one platform.
  void ClearRecords();

  // Every ResetSystem call (runtime service or reset device), in order.
  const std::vector<ResetRecord> &Resets() const;
  // Records a reset and ends the current driver run, as the hardware does.
  [[noreturn]] void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status = EFI_SUCCESS);
  // Ends the current driver run as the dead loop after a reset request does.
  [[noreturn]] void DeadLoop();

  // ---- protocol database and configuration table
  EFI_HANDLE NewHandle();
  // The image handle of a caller that is not a loaded module (e.g. the shell
  // application): a new handle with a Loaded Image protocol whose
  // DeviceHandle is `device`.
  EFI_HANDLE CreateImageHandle(EFI_HANDLE device = nullptr);
  void InstallProtocol(EFI_HANDLE &handle, const EFI_GUID &guid, void *interface);
  void UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid);
  void *HandleProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  void *LocateProtocol(const EFI_GUID &guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &guid) const;
  void InstallConfigurationTable(const EFI_GUID &guid, void *table);  // NULL removes
  void *FindConfigurationTable(const EFI_GUID &guid) const;

  // ---- events
  size_t OpenEvents() const;
  // Signals every event of the group (e.g. exit boot services).
  void SignalEventGroup(const EFI_GUID &group);

  // ---- file system: a Simple File System over a host directory
  EFI_HANDLE AddVolume(const std::string &host_directory);
  // File protocol instances currently open (volume roots included).
  size_t OpenFiles() const;
  // Make the next n File.Write calls fail with EFI_DEVICE_ERROR (nothing
  // written); `skip` writes succeed first.
  void FailFileWrites(int count, int skip = 0);
  // Make the next n reads of a file (not a directory) fail with
  // EFI_DEVICE_ERROR (nothing read); `skip` reads succeed first.
  void FailFileReads(int count, int skip = 0);

  // ---- devices
  // Later mappings take precedence over earlier ones; a null handler leaves
  // that direction unclaimed. Every access advances the clock by kIoAccessNs.
  // MMIO outside every mapping reaches plain memory where there is some.
  void MapIo(uint16_t first_port, uint16_t count, IoReadFn read, IoWriteFn write);
  void MapMmio(uint64_t base, uint64_t size, MmioReadFn read, MmioWriteFn write);
  // Receives every HalSoftwareSmi: the register block, AL and DX (the handler
  // decides whether DX is its command port). Without a handler the OUT is a
  // plain port write.
  void SetSmiHandler(SmiFn handler);
  // The handler set now (e.g. to chain a model in front of another).
  const SmiFn &SmiHandler() const;
  // I/O writes and reads with no device answer all ones and are recorded here.
  struct IoAccess {
    bool write;
    uint16_t port;
    uint8_t width;
    uint32_t value;
  };
  const std::vector<IoAccess> &UnclaimedIo() const;
  struct MmioAccess {
    bool write;
    uint64_t address;
    uint8_t width;
    uint32_t value;
  };
  const std::vector<MmioAccess> &UnclaimedMmio() const;
  bool InterruptsEnabled() const;
  void SetInterruptsEnabled(bool enabled);

  // ---- drivers
  // Opens a fresh copy of the host module at `module_path`, gives it a new
  // image handle with a Loaded Image protocol (DeviceHandle = `device`) and
  // calls its entry point `entry`. Throws std::runtime_error when the module
  // or its entry cannot be found. A dead loop during the entry ends the entry
  // call (DeadLooped(), EntryStatus() == EFI_ABORTED). As the firmware does,
  // a failing entry takes the Loaded Image protocol off the image handle.
  std::unique_ptr<LoadedDriver> Load(const std::string &module_path, const std::string &entry,
                                     EFI_HANDLE device = nullptr);
  // Starts a shell application as the shell does: a fresh copy of the host
  // module whose image handle carries a Loaded Image protocol (DeviceHandle
  // = `device`, FilePath = one file path node holding `file_path` when it
  // is not empty, LoadOptions = the words joined by blanks) and the Shell
  // Parameters protocol with `args` (args[0] is the program). The entry's
  // status is EntryStatus(); both protocols leave the handle when it returns.
  std::unique_ptr<LoadedDriver> StartApplication(const std::string &module_path, const std::string &entry,
                                                 EFI_HANDLE device, const std::vector<std::u16string> &args,
                                                 const std::u16string &file_path = u"");

  struct Impl;

 private:
  struct ApplicationStart {
    const std::vector<std::u16string> *args;
    const std::u16string *file_path;
  };
  std::unique_ptr<LoadedDriver> LoadModule(const std::string &module_path, const std::string &entry, EFI_HANDLE device,
                                           const ApplicationStart *application);
  std::unique_ptr<Impl> impl_;
};

// A driver module loaded on the platform. Driver-wide state is fresh for
// every load because every load opens its own copy of the module.
class LoadedDriver {
 public:
  // Closes the module (does not call Unload). Protocols on the image handle,
  // protocols, events and configuration tables that point into the module
  // go with it. Destroy drivers before their Platform.
  ~LoadedDriver();

  EFI_HANDLE ImageHandle() const;
  EFI_STATUS EntryStatus() const;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage() const;

  // Address of an exported (extern "C") function or variable of the module.
  void *Symbol(const char *name) const;
  template <class T>
  T *Var(const char *name) const {
    return static_cast<T *>(Symbol(name));
  }
  template <class F>
  F *Fn(const char *name) const {
    return reinterpret_cast<F *>(Symbol(name));
  }

  // Runs f(); if the driver enters its dead loop (after a reset request) the
  // run ends there and Run returns false, otherwise true. Outside Run a dead
  // loop or an endless wait for a key throws std::runtime_error instead.
  bool Run(const std::function<void()> &f);
  bool DeadLooped() const;
  // The last run ended because the driver waited for input that can never
  // come (an unscripted key); Run returned false.
  bool Hung() const;

  // Calls the Loaded Image's Unload member, as UnloadImage would.
  EFI_STATUS Unload();

  struct Impl;
  explicit LoadedDriver(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Path of a module built next to the test binaries (e.g. "flashdrv_host.so").
std::string ModulePath(const std::string &file_name);

}  // namespace vp

// Calls an exported driver function by its declared name, e.g.
//   DRV(driver, FormatString)(buf, sizeof buf, u"%d", 5)
#define DRV(driver, name) ((driver).Fn<decltype(name)>(#name))
