// Boot services: memory, protocol database, events, configuration table,
// Stall on the virtual clock and the small helpers.
#include <array>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "vplatform/internal.h"

namespace vp {
namespace {

// Every service below reaches platform state through this one Impl instance, so they share the
// TPL, handles, events and clock.
Platform::Impl &P() { return Platform::Impl::Get(); }

// ------------------------------------------------------------------ CRC-32

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  // Entry i is byte i run through eight reflected shift-and-xor steps, letting Crc32 handle a
  // whole byte per lookup; the table is built at compile time.
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

// ----------------------------------------------------------------- services

EFI_TPL EFIAPI RaiseTPL(EFI_TPL new_tpl) {
  // Stores any level without comparing it to the current one and dispatches nothing; the old level
  // it returns is what RestoreTPL later puts back.
  EFI_TPL old = P().tpl;
  P().tpl = new_tpl;
  return old;
}
VOID EFIAPI RestoreTPL(EFI_TPL old_tpl) { P().tpl = old_tpl; }

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  return P().AllocatePages(type, memory_type, pages, memory);
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return P().FreePages(memory, pages); }
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  return P().AllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI FreePool(VOID *buffer) { return P().FreePool(buffer); }

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event) {
  return P().CreateEvent(type, tpl, notify, context, nullptr, event);
}
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                const EFI_GUID *group, EFI_EVENT *event) {
  return P().CreateEvent(type, tpl, notify, context, group, event);
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) { return P().Signal(event); }
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  if (P().FindEvent(event) == nullptr) return EFI_INVALID_PARAMETER;
  // Erasing the entry destroys the Event, so the handle is dead afterward and every later lookup
  // of it fails with EFI_INVALID_PARAMETER.
  P().events.erase(event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT handle) {
  Event *e = P().FindEvent(handle);
  // Notify-signal events cannot be polled.
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  // A wait-type event first gets one call of its notify function, which may signal it.
  if (!P().IsSignaled(*e) && (e->type & EVT_NOTIFY_WAIT) && e->notify) e->notify(handle, e->context);
  if (!P().IsSignaled(*e)) return EFI_NOT_READY;
  // A successful check consumes the signal. For a key-wait event the state comes from the key
  // queue, so clearing the flag consumes no key.
  e->signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  // Waiting is allowed only at TPL_APPLICATION.
  if (P().tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  // Each event is polled once in order; the first that is signaled, or invalid, ends the wait with
  // its index and that status.
  for (UINTN i = 0; i < count; ++i) {
    EFI_STATUS s = CheckEvent(events[i]);
    if (s != EFI_NOT_READY) {
      *index = i;
      return s;
    }
  }
  // Nothing in the virtual PC will ever signal these events: a real machine
  // would block here for good.
  P().EndRun(kRunHung);
}

// With no timers, an event is signaled only through SignalEvent, a group signal or, for key waits,
// queued keys.
EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                           VOID *iface) {
  // Only EFI_NATIVE_INTERFACE is accepted.
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return P().Install(handle, protocol, iface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *iface) {
  return P().Uninstall(handle, protocol, iface);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *old_iface,
                                             VOID *new_iface) {
  if (protocol == nullptr || P().FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = P().FindProtocol(handle, *protocol);
  // The pointer must match the installed one. Swapping it in place keeps the entry's install
  // sequence, so LocateProtocol's choice does not change.
  if (e == nullptr || e->iface != old_iface) return EFI_NOT_FOUND;
  e->iface = new_iface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **iface) {
  if (protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  // *iface was already cleared, so callers see NULL on this and every later failure.
  if (P().FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = P().FindProtocol(handle, *protocol);
  if (e == nullptr) return EFI_UNSUPPORTED;
  *iface = e->iface;
  return EFI_SUCCESS;
}

// In this test-only mode the interface pointer may be NULL and is never written.
constexpr UINT32 kOpenTestProtocol = 0x04;

// The agent and controller handles are ignored and no open record is kept. That is why
// CloseProtocol below only checks that the protocol is present.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **iface, EFI_HANDLE, EFI_HANDLE,
                               UINT32 attributes) {
  if (protocol == nullptr || (iface == nullptr && attributes != kOpenTestProtocol)) return EFI_INVALID_PARAMETER;
  if (P().FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  // Only the non-exclusive forms a driver uses outside the driver model.
  if (attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL && attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL &&
      attributes != kOpenTestProtocol)
    return EFI_UNSUPPORTED;
  ProtocolEntry *e = P().FindProtocol(handle, *protocol);
  // When the protocol is missing, *iface is set to NULL as well.
  if (iface != nullptr && attributes != kOpenTestProtocol) *iface = e ? e->iface : nullptr;
  return e ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE, EFI_HANDLE) {
  if (protocol == nullptr || P().FindHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  return P().FindProtocol(handle, *protocol) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The pool buffer returned is the caller's to release with FreePool; its pointers refer to the
// GUIDs stored in the handle's record, not to copies.
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  HandleRecord *h = P().FindHandle(handle);
  if (h == nullptr || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  void *mem;
  if (P().AllocatePool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID *), &mem) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto **out = static_cast<EFI_GUID **>(mem);
  UINTN n = 0;
  for (auto &e : h->protocols) out[n++] = &e.guid;
  *buffer = out;
  *count = n;
  return EFI_SUCCESS;
}

// The handles a LocateHandle search selects, or an error status.
EFI_STATUS SearchHandles(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *protocol, std::vector<EFI_HANDLE> &out) {
  // ByRegisterNotify depends on RegisterProtocolNotify, which is unsupported.
  if (search == ByRegisterNotify) return EFI_UNSUPPORTED;
  if (search == ByProtocol && protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (search != ByProtocol && search != AllHandles) return EFI_INVALID_PARAMETER;
  out = P().Locate(search == ByProtocol ? protocol : nullptr);
  // An empty result is EFI_NOT_FOUND, so callers never get success with zero handles.
  return out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *protocol, VOID *, UINTN *size,
                               EFI_HANDLE *buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS s = SearchHandles(search, protocol, found);
  if (s != EFI_SUCCESS) return s;
  UINTN need = found.size() * sizeof(EFI_HANDLE);
  // The size is checked before the buffer, so *size 0 with a NULL buffer is the size query; e.g.
  // three 8-byte handles need 24 bytes.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  memcpy(buffer, found.data(), need);
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *protocol, VOID *, UINTN *count,
                                     EFI_HANDLE **buffer) {
  // Outputs are cleared first, so every failure leaves a NULL buffer and a zero count.
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS s = SearchHandles(search, protocol, found);
  if (s != EFI_SUCCESS) return s;
  void *mem;
  if (P().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &mem) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  memcpy(mem, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(mem);
  *count = found.size();
  return EFI_SUCCESS;
}

// The instance of a protocol that was installed first.
const ProtocolEntry *FirstInstalled(const Platform::Impl &p, const EFI_GUID &guid) {
  // handles is keyed by the handle pointer, so its order is not install order; the lowest seq
  // across all handles decides instead.
  const ProtocolEntry *first = nullptr;
  for (auto &[handle, h] : p.handles)
    for (auto &e : h->protocols)
      if (SameGuid(e.guid, guid) && (first == nullptr || e.seq < first->seq)) first = &e;
  return first;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *, VOID **iface) {
  if (protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  const ProtocolEntry *first = FirstInstalled(P(), *protocol);
  if (first == nullptr) return EFI_NOT_FOUND;
  *iface = first->iface;
  return EFI_SUCCESS;
}

// Reads GUID/interface pairs until a NULL GUID. If one install fails, the pairs this call already
// installed are uninstalled and the failing status is returned.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  va_list args;
  va_start(args, handle);
  std::vector<std::pair<const EFI_GUID *, void *>> done;
  EFI_STATUS s = EFI_SUCCESS;
  while (const auto *guid = va_arg(args, const EFI_GUID *)) {
    void *iface = va_arg(args, void *);
    // When *handle was NULL, the first Install sets it, so the later pairs go to that same handle.
    if ((s = P().Install(handle, guid, iface)) != EFI_SUCCESS) break;
    done.emplace_back(guid, iface);
  }
  va_end(args);
  if (s != EFI_SUCCESS)
    for (auto &[guid, iface] : done) P().Uninstall(*handle, guid, iface);
  return s;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  va_list args;
  va_start(args, handle);
  EFI_STATUS s = EFI_SUCCESS;
  // Unlike the install form, a failure neither stops the loop nor undoes earlier removals; any
  // failure makes the result EFI_INVALID_PARAMETER.
  while (const auto *guid = va_arg(args, const EFI_GUID *)) {
    void *iface = va_arg(args, void *);
    if (P().Uninstall(handle, guid, iface) != EFI_SUCCESS) s = EFI_INVALID_PARAMETER;
  }
  va_end(args);
  return s;
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &config = P().config;
  // An existing GUID is updated or, for a NULL table, removed. The function returns right after,
  // so erase invalidating the iterator does no harm.
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (!SameGuid(it->VendorGuid, *guid)) continue;
    if (table == nullptr)
      config.erase(it);
    else
      it->VendorTable = table;
    // The system table's view of config is re-derived after every change.
    P().UpdateSystemTable();
    return EFI_SUCCESS;
  }
  // Removing a GUID that is not present fails; otherwise a new entry is appended.
  if (table == nullptr) return EFI_NOT_FOUND;
  config.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  P().UpdateSystemTable();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE image) { return P().UnloadImage(image); }

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
  // The count is post-incremented, so the first call returns the starting value.
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = P().monotonic_count++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  // Each stall is recorded with the virtual time it started at, before the clock moves.
  P().stalls.push_back(StallRecord{microseconds, P().now_ns});
  // Widened to 64 bits before scaling to nanoseconds so large requests cannot wrap; e.g. 50 µs
  // advances the virtual clock by 50000 ns, and nothing blocks.
  P().Advance(uint64_t(microseconds) * 1000);
  return EFI_SUCCESS;
}

// A flash utility turns the watchdog off; there is none to turn off here.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI CalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
  // A zero size is refused rather than given the empty CRC.
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

// memmove, so overlapping ranges are allowed; SetMem takes the size before the value, the reverse
// of memset.
VOID EFIAPI CopyMem(VOID *destination, const VOID *source, UINTN length) { memmove(destination, source, length); }
VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) { memset(buffer, value, size); }

// Services the drivers never need.
EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *, VOID **, UINTN *) { return EFI_UNSUPPORTED; }

}  // namespace

uint32_t Crc32(const void *data, size_t size) {
  // Starts from all ones and inverts at the end; each byte indexes kCrcTable with the low byte of
  // the running value xored with it.
  uint32_t c = 0xFFFFFFFFu;
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void Platform::Impl::InitBootServices() {
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // Major number in the upper 16 bits, minor in the lower, as in the UEFI table header.
  bs.Hdr.Revision = (2 << 16) | 70;
  bs.Hdr.HeaderSize = sizeof bs;
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.AllocatePages = vp::AllocatePages;
  bs.FreePages = vp::FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = vp::AllocatePool;
  bs.FreePool = vp::FreePool;
  bs.CreateEvent = vp::CreateEvent;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = vp::HandleProtocol;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  bs.LocateHandle = LocateHandle;
  bs.LocateDevicePath = LocateDevicePath;
  bs.InstallConfigurationTable = vp::InstallConfigurationTable;
  bs.LoadImage = LoadImage;
  bs.StartImage = StartImage;
  bs.Exit = Exit;
  bs.UnloadImage = vp::UnloadImage;
  bs.ExitBootServices = ExitBootServices;
  bs.GetNextMonotonicCount = GetNextMonotonicCount;
  bs.Stall = Stall;
  bs.SetWatchdogTimer = SetWatchdogTimer;
  bs.ConnectController = ConnectController;
  bs.DisconnectController = DisconnectController;
  bs.OpenProtocol = OpenProtocol;
  bs.CloseProtocol = CloseProtocol;
  bs.OpenProtocolInformation = OpenProtocolInformation;
  bs.ProtocolsPerHandle = ProtocolsPerHandle;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = vp::LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = CalculateCrc32;
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  bs.CreateEventEx = vp::CreateEventEx;
  // Computed last so it covers every service pointer set above; a later change to bs would leave
  // it stale.
  bs.Hdr.CRC32 = Crc32(&bs, sizeof bs);
}

// ------------------------------------------------------- protocol database

HandleRecord *Platform::Impl::FindHandle(EFI_HANDLE handle) const {
  auto it = handles.find(handle);
  return it == handles.end() ? nullptr : it->second.get();
}

ProtocolEntry *Platform::Impl::FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  HandleRecord *h = FindHandle(handle);
  if (h == nullptr) return nullptr;
  // Install refuses a second entry with the same GUID on one handle, so the first match is the
  // only one.
  for (auto &e : h->protocols)
    if (SameGuid(e.guid, guid)) return &e;
  return nullptr;
}

EFI_HANDLE Platform::Impl::CreateHandle() {
  // The record's own address becomes the handle, so handles are unique while their records live;
  // handle_order keeps creation order for Locate.
  auto record = std::make_unique<HandleRecord>();
  EFI_HANDLE handle = record.get();
  handles[handle] = std::move(record);
  handle_order.push_back(handle);
  return handle;
}

EFI_STATUS Platform::Impl::Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // A non-NULL handle must already exist and must not already carry this GUID. A NULL handle gets
  // a new one only after these checks pass.
  if (*handle != nullptr && FindHandle(*handle) == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle != nullptr && FindProtocol(*handle, *guid) != nullptr) return EFI_INVALID_PARAMETER;
  if (*handle == nullptr) *handle = CreateHandle();
  // install_seq grows with every install, which gives FirstInstalled a total order.
  FindHandle(*handle)->protocols.push_back(ProtocolEntry{*guid, iface, install_seq++});
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *iface) {
  HandleRecord *h = FindHandle(handle);
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
    // The GUID and the interface pointer must both match; with any other pointer the entry stays
    // and the result is EFI_NOT_FOUND.
    if (SameGuid(it->guid, *guid) && it->iface == iface) {
      h->protocols.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

std::vector<EFI_HANDLE> Platform::Impl::Locate(const EFI_GUID *guid) const {
  std::vector<EFI_HANDLE> out;
  for (EFI_HANDLE handle : handle_order) {
    HandleRecord *h = FindHandle(handle);
    // With no GUID (AllHandles), a handle counts only while it carries some protocol; results
    // follow creation order.
    if (guid == nullptr ? !h->protocols.empty() : FindProtocol(handle, *guid) != nullptr) out.push_back(handle);
  }
  return out;
}

EFI_HANDLE Platform::NewHandle() { return impl_->CreateHandle(); }

void Platform::InstallProtocol(EFI_HANDLE &handle, const EFI_GUID &guid, void *interface) {
  // Unlike the EFI service, a failure here throws std::invalid_argument.
  if (impl_->Install(&handle, &guid, interface) != EFI_SUCCESS)
    throw std::invalid_argument("InstallProtocol: unknown handle or protocol already installed");
}

void Platform::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  // Removes whatever interface is installed under guid; a missing handle or protocol is ignored.
  if (ProtocolEntry *e = impl_->FindProtocol(handle, guid)) impl_->Uninstall(handle, &guid, e->iface);
}

void *Platform::HandleProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  ProtocolEntry *e = impl_->FindProtocol(handle, guid);
  return e ? e->iface : nullptr;
}

void *Platform::LocateProtocol(const EFI_GUID &guid) const {
  // Same first-installed rule as the LocateProtocol service.
  const ProtocolEntry *first = FirstInstalled(*impl_, guid);
  return first ? first->iface : nullptr;
}

std::vector<EFI_HANDLE> Platform::HandlesWith(const EFI_GUID &guid) const { return impl_->Locate(&guid); }

void Platform::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  // Goes through the EFI service so the system table is refreshed too; its status is dropped.
  vp::InstallConfigurationTable(&guid, table);
}

void *Platform::FindConfigurationTable(const EFI_GUID &guid) const {
  for (auto &entry : impl_->config)
    if (SameGuid(entry.VendorGuid, guid)) return entry.VendorTable;
  return nullptr;
}

// ------------------------------------------------------------------- events

Event *Platform::Impl::FindEvent(EFI_EVENT event) const {
  auto it = events.find(event);
  return it == events.end() ? nullptr : it->second.get();
}

EFI_STATUS Platform::Impl::CreateEvent(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                       const EFI_GUID *group, EFI_EVENT *out) {
  static const EFI_GUID kExitBootServices = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  // Wait and signal notification exclude each other, and either one needs a notify function and
  // one of the three listed TPLs.
  bool wait = type & EVT_NOTIFY_WAIT, signal = type & EVT_NOTIFY_SIGNAL;
  if (wait && signal) return EFI_INVALID_PARAMETER;
  if (wait || signal) {
    if (notify == nullptr) return EFI_INVALID_PARAMETER;
    if (notify_tpl != TPL_APPLICATION && notify_tpl != TPL_CALLBACK && notify_tpl != TPL_NOTIFY)
      return EFI_INVALID_PARAMETER;
  }
  // The exit-boot-services type is the old spelling of that event group.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    // A group given together with this type is refused.
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    group = &kExitBootServices;
  }
  auto e = std::make_unique<Event>();
  e->type = type;
  e->tpl = notify_tpl;
  e->notify = notify;
  // The context loses its const here; notify functions receive it as a plain pointer.
  e->context = const_cast<void *>(context);
  if (group) e->group = *group;
  *out = e.get();
  // The Event's address, already handed out as *out, is the map key and stays valid until
  // CloseEvent erases it.
  events[*out] = std::move(e);
  return EFI_SUCCESS;
}

// A key-wait event counts as signaled while keys are queued, whatever its flag says.
bool Platform::Impl::IsSignaled(Event &e) { return e.wait_for_key ? !keys.empty() : e.signaled; }

EFI_STATUS Platform::Impl::Signal(EFI_EVENT event) {
  Event *e = FindEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // An event without a group signals only itself; one with a group signals every event in that
  // group, itself included.
  std::vector<EFI_EVENT> targets{event};
  if (e->group) {
    targets.clear();
    for (auto &[handle, other] : events)
      if (other->group && SameGuid(*other->group, *e->group)) targets.push_back(handle);
  }
  // Targets are collected first and looked up again because a notify function may close events
  // during this loop.
  for (EFI_EVENT handle : targets) {
    Event *t = FindEvent(handle);  // an earlier notification may have closed it
    if (t == nullptr) continue;
    t->signaled = true;
    // A notify-signal event has its flag cleared and its function called at once. Other events
    // stay signaled until CheckEvent consumes them.
    if ((t->type & EVT_NOTIFY_SIGNAL) && t->notify) {
      t->signaled = false;
      t->notify(handle, t->context);
    }
  }
  return EFI_SUCCESS;
}

size_t Platform::OpenEvents() const {
  size_t n = 0;
  // Events flagged wait_for_key are left out of the count.
  for (auto &[handle, e] : impl_->events) n += !e->wait_for_key;
  return n;
}

void Platform::SignalEventGroup(const EFI_GUID &group) {
  for (auto &[handle, e] : impl_->events) {
    // One member is enough because Signal fans out to the whole group, and returning keeps the
    // group from being signaled once per member. A group with no events does nothing.
    if (e->group && SameGuid(*e->group, group)) {
      impl_->Signal(handle);
      return;
    }
  }
}

}  // namespace vp
