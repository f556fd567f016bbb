// Runtime services: the wall clock (driven by the virtual clock), variables
// with attributes, and reset.
#include <cstring>
#include <stdexcept>

#include "vplatform/internal.h"

namespace vp {
namespace {

// Provides the virtual PC's UEFI runtime services. A wall clock is computed from the platform's
// virtual nanosecond clock, variables live in a vector on the platform state, and ResetSystem is
// handed on to the Platform. The services are plain C function pointers without a context
// argument, so they reach that state through this accessor. InitRuntimeServices fills the table
// and computes its CRC last. Platform::SetTime, Time, SetVariable and GetVariable give tests
// direct access to the same clock and store, skipping the services' attribute rules.
Platform::Impl &P() { return Platform::Impl::Get(); }

constexpr uint64_t kNsPerSecond = 1000000000u;
// Only these attribute bits are stored with a variable.
constexpr UINT32 kKnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Accepted on input only: it selects appending and is stripped before the attributes are compared
// or stored.
constexpr UINT32 kAppendWrite = 0x40;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of the counted year. Example
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years, so each era is a full 400-year cycle.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  // Moves the day count to an epoch of 0000-03-01, the start of era 0.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days within the era before dividing by 365.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year in the March-based count.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool ValidTime(const EFI_TIME &t) {
  // February allows 29 here; the next test rejects it outside leap years.
  static const uint8_t kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > kDays[t.Month - 1])
    return false;
  if (t.Month == 2 && t.Day == 29 && !(t.Year % 4 == 0 && (t.Year % 100 != 0 || t.Year % 400 == 0))) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond >= kNsPerSecond) return false;
  // 2047 is accepted as an unspecified zone; any other zone must be a minute offset within ±1440.
  return t.TimeZone == 2047 || (t.TimeZone >= -1440 && t.TimeZone <= 1440);
}

void SetWallClock(Platform::Impl &p, const EFI_TIME &t) {
  // The fields are used as given, with no zone adjustment.
  p.wall_base_seconds = DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
  // The base is the virtual instant of the last whole second, so the stored Nanosecond reappears
  // in later readings.
  p.wall_base_ns = p.now_ns - t.Nanosecond;  // may wrap; only differences are used
  p.time_zone = t.TimeZone;
  p.daylight = t.Daylight;
}

EFI_TIME WallClock(const Platform::Impl &p) {
  // Unsigned subtraction undoes any wrap of the base. Example: set at now=500 with Nanosecond 900
  // gives base 2^64-400; at now=1000000500, elapsed is 1000000900, which is 1 s and 900 ns.
  uint64_t elapsed = p.now_ns - p.wall_base_ns;
  // EfiTimeFromUnix marks the zone unspecified, so the stored zone and daylight flags replace it
  // below.
  EFI_TIME t = EfiTimeFromUnix(p.wall_base_seconds + static_cast<int64_t>(elapsed / kNsPerSecond),
                               static_cast<uint32_t>(elapsed % kNsPerSecond));
  t.TimeZone = p.time_zone;
  t.Daylight = p.daylight;
  return t;
}

size_t NameLength(const CHAR16 *name) {
  size_t n = 0;
  while (name[n]) ++n;
  return n;
}

// ----------------------------------------------------------------- services

EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = WallClock(P());
  if (capabilities) *capabilities = EFI_TIME_CAPABILITIES{1, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(EFI_TIME *time) {
  if (time == nullptr || !ValidTime(*time)) return EFI_INVALID_PARAMETER;
  SetWallClock(P(), *time);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  Variable *v = P().FindVariable(name, *guid);
  if (v == nullptr) return EFI_NOT_FOUND;
  if (attributes) *attributes = v->attributes;
  // The attributes are reported even when the buffer is too small, and the size check comes before
  // the data check, so a caller can probe with a NULL buffer and get the needed size.
  if (*size < v->data.size()) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  if (size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &vars = P().variables;
  size_t next = 0;
  // An empty name starts at the first variable. Any other name continues after it in vector order,
  // which is insertion order with erased entries closed up.
  if (name[0] != 0) {
    Variable *current = P().FindVariable(name, *guid);
    if (current == nullptr) return EFI_INVALID_PARAMETER;
    // The vector is contiguous, so the pointer difference is the index.
    next = static_cast<size_t>(current - vars.data()) + 1;
  }
  if (next >= vars.size()) return EFI_NOT_FOUND;
  const Variable &v = vars[next];
  // The size includes the terminating null, so "Boot" needs 10 bytes.
  UINTN need = (v.name.size() + 1) * sizeof(CHAR16);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, v.name.c_str(), need);
  *guid = v.guid;
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                              const VOID *data) {
  if (name == nullptr || guid == nullptr || name[0] == 0 || (size != 0 && data == nullptr))
    return EFI_INVALID_PARAMETER;
  // Any bit beyond the known ones and append makes the call return EFI_UNSUPPORTED.
  if (attributes & ~(kKnownAttributes | kAppendWrite)) return EFI_UNSUPPORTED;  // authenticated, error records
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  auto &p = P();
  Variable *v = p.FindVariable(std::u16string(name, NameLength(name)), *guid);
  bool append = attributes & kAppendWrite;
  attributes &= kKnownAttributes;
  auto bytes = static_cast<const uint8_t *>(data);
  // A non-append write of no data or with no attributes deletes the variable. Deleting one that
  // does not exist is EFI_NOT_FOUND.
  if (!append && (size == 0 || attributes == 0)) {
    if (v == nullptr) return EFI_NOT_FOUND;
    p.variables.erase(p.variables.begin() + (v - p.variables.data()));
    return EFI_SUCCESS;
  }
  // An existing variable keeps its attributes; a write with different ones is rejected.
  if (v != nullptr && v->attributes != attributes) return EFI_INVALID_PARAMETER;
  if (v == nullptr) {
    // Appending zero bytes to a missing variable succeeds without creating it.
    if (size == 0) return EFI_SUCCESS;  // appending nothing to nothing
    p.variables.push_back(Variable{std::u16string(name, NameLength(name)), *guid, attributes, {}});
    v = &p.variables.back();
  }
  // An append keeps the old bytes and adds the new ones behind them.
  if (!append) v->data.clear();
  v->data.insert(v->data.end(), bytes, bytes + size);
  return EFI_SUCCESS;
}

[[noreturn]] VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, VOID *) {
  // Platform::ResetSystem records the reset and ends the driver run, so this call never returns.
  P().owner->ResetSystem(type, status);
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UpdateCapsule(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

}  // namespace

EFI_TIME EfiTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  // Division truncates toward zero, so a negative remainder is moved into the previous day.
  // Example: -1 s gives days -1 and rest 86399, which is 1969-12-31 23:59:59.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(year);
  t.Month = static_cast<UINT8>(month);
  t.Day = static_cast<UINT8>(day);
  t.Hour = static_cast<UINT8>(rest / 3600);
  t.Minute = static_cast<UINT8>(rest / 60 % 60);
  t.Second = static_cast<UINT8>(rest % 60);
  t.Nanosecond = nanoseconds;
  t.TimeZone = 2047;  // unspecified
  return t;
}

void Platform::Impl::InitRuntimeServices() {
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  // The revision holds the major version in the high 16 bits and the minor version in the low
  // bits.
  rt.Hdr.Revision = (2 << 16) | 70;
  rt.Hdr.HeaderSize = sizeof rt;
  rt.GetTime = GetTime;
  rt.SetTime = vp::SetTime;
  rt.GetWakeupTime = GetWakeupTime;
  rt.SetWakeupTime = SetWakeupTime;
  rt.SetVirtualAddressMap = SetVirtualAddressMap;
  rt.ConvertPointer = ConvertPointer;
  rt.GetVariable = vp::GetVariable;
  rt.GetNextVariableName = GetNextVariableName;
  rt.SetVariable = vp::SetVariable;
  rt.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  rt.ResetSystem = vp::ResetSystem;
  rt.UpdateCapsule = UpdateCapsule;
  rt.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  rt.QueryVariableInfo = QueryVariableInfo;
  // The CRC covers every field set above, so it must be computed after them.
  rt.Hdr.CRC32 = Crc32(&rt, sizeof rt);
}

// A linear search that returns the first entry whose name and GUID both match.
Variable *Platform::Impl::FindVariable(const std::u16string &name, const EFI_GUID &guid) {
  for (auto &v : variables)
    if (v.name == name && SameGuid(v.guid, guid)) return &v;
  return nullptr;
}

void Platform::SetTime(const EFI_TIME &time) {
  // Unlike the SetTime service, which returns a status, this throws on an invalid time.
  if (!ValidTime(time)) throw std::invalid_argument("SetTime: not a valid date and time");
  SetWallClock(*impl_, time);
}

EFI_TIME Platform::Time() const { return WallClock(*impl_); }

// Applies no attribute rules. Empty data deletes the variable, and an existing variable takes the
// new attributes, where the service would reject them.
void Platform::SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                           const std::vector<uint8_t> &data) {
  auto &vars = impl_->variables;
  Variable *v = impl_->FindVariable(name, guid);
  if (data.empty()) {
    if (v) vars.erase(vars.begin() + (v - vars.data()));
  } else if (v) {
    v->attributes = attributes;
    v->data = data;
  } else {
    vars.push_back(Variable{name, guid, attributes, data});
  }
}

std::optional<std::vector<uint8_t>> Platform::GetVariable(const std::u16string &name, const EFI_GUID &guid,
                                                          uint32_t *attributes) const {
  Variable *v = impl_->FindVariable(name, guid);
  if (v == nullptr) return std::nullopt;
  if (attributes) *attributes = v->attributes;
  return v->data;
}

}  // namespace vp
