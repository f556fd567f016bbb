// A whole 16 MB BIOS update through operation 1 on the virtual platform,
// with every block changed and with none changed. The time counted is the
// driver's own CPU time: the thread's CPU time for the update less the time
// spent inside the firmware model's SMI handler and the platform's memory
// services. The reference is memcpy of
// the bytes the driver must move: the image into its buffer, and every block
// once more for the compare read and, when it changes, for the verify read.
// Also prints the SMIs an update makes against the floor.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "flashdrv/core/driver.h"
#include "tests/support/image_builder.h"
#include "vplatform/firmware/vorta_firmware.h"
#include "vplatform/platform.h"

namespace {

namespace img = test::image;
constexpr uint32_t kRom = 16 << 20;
constexpr uint32_t kBlock = 0x10000;

uint64_t CpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + t.tv_nsec;
}

vp::FirmwareConfig SixteenMbPart() {
  vp::FirmwareConfig config;
  config.size_code = 0xFF;
  config.rom_size_field = kRom;
  config.block_map = {{kBlock / 0x100, kRom / kBlock}};
  config.board_rom = false;
  return config;
}

// Time spent in the platform's pool and page services. They fill every block
// they hand out or take back (so that a driver reading stale or fresh memory
// shows), which is the model's work: the 16 MB image buffer given back at the
// end of an update alone is a fill as dear as a memcpy.
uint64_t memory_services_ns = 0;
EFI_ALLOCATE_POOL PlatformAllocatePool;
EFI_FREE_POOL PlatformFreePool;
EFI_ALLOCATE_PAGES PlatformAllocatePages;
EFI_FREE_PAGES PlatformFreePages;

template <class Fn>
EFI_STATUS Timed(Fn fn) {
  uint64_t start = CpuNs();
  EFI_STATUS status = fn();
  memory_services_ns += CpuNs() - start;
  return status;
}
EFI_STATUS EFIAPI TimedAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  return Timed([&] { return PlatformAllocatePool(type, size, buffer); });
}
EFI_STATUS EFIAPI TimedFreePool(VOID *buffer) {
  return Timed([&] { return PlatformFreePool(buffer); });
}
EFI_STATUS EFIAPI TimedAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *memory) {
  return Timed([&] { return PlatformAllocatePages(type, memory_type, pages, memory); });
}
EFI_STATUS EFIAPI TimedFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Timed([&] { return PlatformFreePages(memory, pages); });
}

// The platform with flashdrv loaded, the new image in memory below 4 GB as
// the shell utility holds it, and the time the firmware model spends.
struct Rig {
  vp::Platform platform;
  vp::VortaFirmware firmware{platform, SixteenMbPart()};
  std::unique_ptr<vp::LoadedDriver> driver;
  FLASH_SERVICE_PROTOCOL *service = nullptr;
  std::vector<uint8_t> old_part, image;
  UINT8 *buffer = nullptr;
  uint64_t model_ns = 0;

  Rig() {
    vp::SmiFn model = platform.SmiHandler();
    platform.SetSmiHandler([this, model](SMI_REGISTERS &registers, uint8_t value, uint16_t port) {
      uint64_t start = CpuNs();
      model(registers, value, port);
      model_ns += CpuNs() - start;
    });
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    PlatformAllocatePool = bs->AllocatePool;
    PlatformFreePool = bs->FreePool;
    PlatformAllocatePages = bs->AllocatePages;
    PlatformFreePages = bs->FreePages;
    bs->AllocatePool = TimedAllocatePool;
    bs->FreePool = TimedFreePool;
    bs->AllocatePages = TimedAllocatePages;
    bs->FreePages = TimedFreePages;
    Load();
    old_part = firmware.Flash();
    image = img::BiosImage(kRom, "VP2K.1.00.06", "VP-2000", 0x40100);
    img::ZeroByteSum(image, 0x20);
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    platform.BootServices()->AllocatePages(AllocateMaxAddress, EfiLoaderData, kRom / EFI_PAGE_SIZE, &address);
    buffer = static_cast<UINT8 *>(vp::Phys(address));
    memcpy(buffer, image.data(), kRom);
  }
  // The shell utility loads the driver for each update: an update ends
  // with the driver's buffers given back.
  void Load() {
    if (driver) driver->Unload();
    driver.reset();
    driver = platform.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    const EFI_GUID guid = FLASH_SERVICE_PROTOCOL_GUID;
    service = static_cast<FLASH_SERVICE_PROTOCOL *>(platform.LocateProtocol(guid));
  }
  // One update from a part holding the old contents (every block differs)
  // or the image already; returns the driver's CPU time in ns, 0 on failure.
  uint64_t Update(bool changed) {
    firmware.Flash() = changed ? old_part : image;
    firmware.ClearRecord();
    platform.ClearConsole();
    Load();
    if (service == nullptr || !service->InitialSmi()) return 0;
    firmware.ClearRecord();
    model_ns = 0;
    memory_services_ns = 0;
    uint64_t start = CpuNs();
    EFI_STATUS status = service->ShellUpdate(buffer, kRom);
    uint64_t total = CpuNs() - start;
    if (status != EFI_SUCCESS || firmware.Flash() != image) return 0;
    return total - model_ns - memory_services_ns;
  }
};

Rig &TheRig() {
  static Rig rig;
  return rig;
}

void UpdateBench(benchmark::State &state, bool changed) {
  for (auto _ : state) {
    uint64_t ns = TheRig().Update(changed);
    if (ns == 0) {
      state.SkipWithError("the update failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRom);
}

// memcpy of `copies` times the ROM, counted as one ROM's bytes so that the
// ratio of throughputs is the ratio of times.
void MemcpyBench(benchmark::State &state, int copies) {
  std::vector<uint8_t> from(kRom, 0x5A), to(kRom);
  for (auto _ : state) {
    uint64_t start = CpuNs();
    for (int i = 0; i < copies; i++) {
      memcpy(to.data(), from.data(), kRom);
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(static_cast<double>(CpuNs() - start) / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRom);
}

BENCHMARK_CAPTURE(UpdateBench, all_blocks_changed, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UpdateBench, no_block_changed, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemcpyBench, three_rom_copies, 3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemcpyBench, two_rom_copies, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The SMIs of one update against the floor: a compare read of every block,
// a write and a verify read of every changed block.
void PrintSmiCounts(bool changed) {
  Rig &rig = TheRig();
  if (rig.Update(changed) == 0) {
    printf("  update failed\n");
    return;
  }
  size_t blocks = kRom / kBlock, reads = rig.firmware.CallCount(0x14), writes = rig.firmware.CallCount(0x15);
  size_t floor_reads = changed ? 2 * blocks : blocks, floor_writes = changed ? blocks : 0;
  printf("  %-20s block reads %zu (floor %zu), block writes %zu (floor %zu), all SMIs %zu\n",
         changed ? "all blocks changed:" : "no block changed:", reads, floor_reads, writes, floor_writes,
         rig.firmware.Calls().size());
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nDriver CPU time of a 16 MB update against memcpy of the bytes it moves:\n");
  reporter.PrintRatio("all blocks changed / 3 x 16 MB memcpy:", "MemcpyBench/three_rom_copies/manual_time",
                      "UpdateBench/all_blocks_changed/manual_time", ", memcpy against the driver");
  reporter.PrintRatio("no block changed / 2 x 16 MB memcpy:", "MemcpyBench/two_rom_copies/manual_time",
                      "UpdateBench/no_block_changed/manual_time", ", memcpy against the driver");
  printf("\nSMIs per 16 MB update (256 blocks of 64 KB):\n");
  PrintSmiCounts(true);
  PrintSmiCounts(false);
  benchmark::Shutdown();
  return 0;
}
