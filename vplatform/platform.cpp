// The Platform object: owns the virtual PC's state, builds the system table
// and gives tests their view of it.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "vplatform/internal.h"

namespace vp {

// Points at the one live Impl: set at the end of a successful constructor, cleared by the
// destructor; Get aborts rather than throws when it is null.
Platform::Impl *Platform::Impl::current = nullptr;

Platform::Impl &Platform::Impl::Get() {
  if (current == nullptr) {
    fprintf(stderr, "virtual platform: a UEFI service was called with no Platform alive\n");
    abort();
  }
  return *current;
}

Platform::Impl::Impl() {
  // This check runs before any mapping, so a second Platform fails without touching the first
  // one's memory.
  if (current != nullptr) throw std::logic_error("only one vp::Platform may exist at a time");
  try {
    MapFixed(kLegacyBase, kLegacySize, false);
    MapFixed(kLowPageBase, kLowPageLimit - kLowPageBase, true);
    MapFixed(kPageBase, kPageLimit - kPageBase, true);
    MapFixed(kPoolBase, kPoolLimit - kPoolBase, true);
  } catch (...) {
    // If any range fails, those already recorded in plain are unmapped before rethrowing, and
    // current stays null.
    for (auto &[base, size] : plain) munmap(Phys(base), size);
    throw;
  }
  current = this;
  InitBootServices();
  InitRuntimeServices();
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // Upper 16 bits hold the major revision (2), the lower the minor (70).
  st.Hdr.Revision = (2 << 16) | 70;
  st.Hdr.HeaderSize = sizeof st;
  st.FirmwareVendor = vendor.data();
  st.FirmwareRevision = 0x00010000;
  st.BootServices = &bs;
  st.RuntimeServices = &rt;
  InitConsole();
  UpdateSystemTable();
}

Platform::Impl::~Impl() {
  CloseAllFiles();
  // Drivers still loaded lose their pointer to the platform before its memory is unmapped.
  for (auto &[image, driver] : drivers) driver->platform = nullptr;
  for (auto &[base, size] : plain) munmap(Phys(base), size);
  // Ranges taken out of the sanitizer gap are mapped back inaccessible instead of being left
  // unmapped.
  for (auto &[base, size] : gap_holes)
    mmap(Phys(base), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  current = nullptr;
}

void Platform::Impl::UpdateSystemTable() {
  st.NumberOfTableEntries = config.size();
  st.ConfigurationTable = config.empty() ? nullptr : config.data();
  // The CRC field must be zero while the checksum over the table is computed.
  st.Hdr.CRC32 = 0;
  st.Hdr.CRC32 = Crc32(&st, sizeof st);
}

[[noreturn]] void Platform::Impl::EndRun(RunEnd how) {
  // Outside LoadedDriver::Run nothing can take the run back; the exception
  // unwinds through the driver's frames (they carry unwind tables) to the
  // test, which reports it.
  if (run_guards.empty())
    throw std::runtime_error(how == kRunHung ? "the driver waits for input that never comes, outside LoadedDriver::Run"
                                             : "the driver entered its dead loop outside LoadedDriver::Run");
  // Inside a run, control jumps to the innermost guard, whose setjmp then returns how.
  longjmp(*run_guards.back(), how);
}

// ------------------------------------------------------------------ Platform

Platform::Platform() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  SetTime(EFI_TIME{2025, 1, 15, 10, 0, 0, 0, 0, 2047, 0, 0});
}

Platform::~Platform() = default;

Platform *Platform::Current() { return Impl::current ? Impl::current->owner : nullptr; }

EFI_SYSTEM_TABLE *Platform::SystemTable() { return &impl_->st; }
EFI_BOOT_SERVICES *Platform::BootServices() { return &impl_->bs; }
EFI_RUNTIME_SERVICES *Platform::RuntimeServices() { return &impl_->rt; }

uint64_t Platform::NowNs() const { return impl_->now_ns; }
void Platform::AdvanceNs(uint64_t ns) { impl_->Advance(ns); }

void Platform::Impl::Advance(uint64_t ns) {
  uint64_t target = now_ns + ns;
  // Each due timer is removed before its callback runs and the clock moves to its due time first,
  // so the callback sees NowNs at that time; timers it adds that fall due by target fire in this
  // same call.
  while (!timers.empty() && timers.front().at_ns <= target) {
    Timer timer = std::move(timers.front());
    timers.erase(timers.begin());
    now_ns = std::max(now_ns, timer.at_ns);
    timer.fn();
  }
  now_ns = target;
}

uint64_t Platform::AddTimer(uint64_t at_ns, std::function<void()> fn) {
  uint64_t id = impl_->next_timer_id++;
  // A time already past is clamped to now, so even AdvanceNs(0) fires it.
  uint64_t at = std::max(at_ns, impl_->now_ns);
  // Ids grow, so a new timer goes behind every one due at the same time.
  auto behind =
      std::find_if(impl_->timers.begin(), impl_->timers.end(), [at](const Impl::Timer &t) { return t.at_ns > at; });
  impl_->timers.insert(behind, Impl::Timer{at, id, std::move(fn)});
  return id;
}

void Platform::CancelTimer(uint64_t id) {
  auto it = std::find_if(impl_->timers.begin(), impl_->timers.end(), [id](const Impl::Timer &t) { return t.id == id; });
  // Unknown or already fired ids are ignored.
  if (it != impl_->timers.end()) impl_->timers.erase(it);
}
const std::vector<StallRecord> &Platform::Stalls() const { return impl_->stalls; }

void Platform::SetTscFrequency(uint64_t hz) { impl_->tsc_hz = hz; }
uint64_t Platform::TscFrequency() const { return impl_->tsc_hz; }
void Platform::SetCpuPauseNs(uint64_t ns) { impl_->cpu_pause_ns = ns; }

const std::vector<ResetRecord> &Platform::Resets() const { return impl_->resets; }

void Platform::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status) {
  impl_->resets.push_back(ResetRecord{type, status});
  // The reset is recorded first, then ends the run the same way as a dead loop.
  impl_->EndRun(kRunDeadLoop);
}

void Platform::DeadLoop() { impl_->EndRun(kRunDeadLoop); }

void Platform::ClearRecords() {
  ClearConsole();
  impl_->stalls.clear();
  impl_->resets.clear();
  impl_->unclaimed_io.clear();
  impl_->unclaimed_mmio.clear();
}

}  // namespace vp
