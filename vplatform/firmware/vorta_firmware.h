// A model of the platform firmware's software-SMI flash service (VORTA) on
// the virtual PC: the SMI command port in the FADT, the legacy "$VORTA"
// marker, and one handler per function that checks what a real firmware
// checks (signatures, sizes, buffers inside memory) and answers with the
// platform's real data. Every call is recorded; faults can be scripted.
// Host only.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vplatform/firmware/acpi.h"
#include "vplatform/platform.h"

namespace vp {

// Status codes the model answers in AL.
constexpr uint8_t kVortaSuccess = 0x00;
constexpr uint8_t kVortaWriteLocked = 0x29;
constexpr uint8_t kVortaReadLocked = 0x2A;
constexpr uint8_t kVortaNotSupported = 0xEF;
// The model's own failure codes (a real firmware has its own set).
constexpr uint8_t kVortaBadBuffer = 0x81;     // a buffer outside memory or above its limit
constexpr uint8_t kVortaBadRequest = 0x82;    // a missing signature or wrong record size
constexpr uint8_t kVortaOutOfRange = 0x83;    // an address or size outside the part
constexpr uint8_t kVortaDeviceError = 0x84;   // the part did not take the data
constexpr uint8_t kVortaNoSession = 0x85;     // a block access outside a flash session
constexpr uint8_t kVortaPowerLost = 0x86;     // every call after a power cut
constexpr uint8_t kVortaBadSignature = 0x87;  // a secure image without its signature
constexpr uint32_t kVortaSignature = 0x24565833;

// Offset of the first `pattern` in `data`, or npos. memmem: the secure and
// PFAT images the model searches run to megabytes on every call.
inline size_t FindBytes(std::span<const uint8_t> data, const void *pattern, size_t length) {
  const void *at = memmem(data.data(), data.size(), pattern, length);
  return at == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const uint8_t *>(at) - data.data());
}

struct ProtectArea {
  uint8_t type;
  uint32_t address;
  uint32_t size;
};
struct FlashRange {
  uint32_t address;
  uint32_t size;
};
// A run of equal erase blocks: the size in units of 256 bytes and the count.
struct BlockRun {
  uint16_t units;
  uint16_t count;
};
struct RomArea {
  uint8_t type;
  uint32_t start;
  uint32_t size;
  uint32_t attribute;
};
// A flash device other than the main part that 13h can describe (CL selects).
struct FlashDeviceRecord {
  uint8_t size_code = 3;
  uint32_t rom_size_field = 0;
  std::vector<BlockRun> block_map = {{0x100, 8}};
};
// The 41h answer for one request type.
struct ExtraDataReply {
  uint32_t reply_length = 16;
  uint8_t block_size = 0xFF;
  uint8_t data_size_index = 0xFF;
  uint32_t physical_size = 0;
  uint16_t flags = 0;
  uint64_t value = 0;
};
// Writes a 41h answer over the 52-byte request.
void PutExtraDataReply(uint8_t *request, const ExtraDataReply &reply);

// The PFAT service behind 41h/42h. It trusts `image` (standing in for the
// signature check): it reads the block count N, header record size C, data
// size D and certificate size B from the image's markers, takes requests of
// C + D + B bytes and writes block i's data at base + i * D. A request whose
// record, data or certificate differs from the image's block i, an empty
// certificate, or a block in a write-locked range is not written and answers
// a non-zero error word.
struct PfatServiceConfig {
  std::vector<uint8_t> image;
  uint32_t base = 0;
  // The request size the service reports it can take (41h physical size).
  uint32_t capacity = 0x100000;
  // From the n-th (counted from 0) on, every announcement (41h type 0x58),
  // transfer (42h) or status query (41h type 0x5A) answers fail_status.
  int fail_announce_at = -1;
  int fail_transfer_at = -1;
  int fail_query_at = -1;
  uint8_t fail_status = 0x84;
  // Error words answered for blocks the flash part refuses (block -> word).
  std::map<uint8_t, uint64_t> error_words;
};
// One request the PFAT service took, with the error word it answered.
struct PfatBlockWrite {
  uint8_t block;
  uint8_t flag;
  uint64_t error_word;
};

struct FlashCheckAnswer {
  uint16_t denied = 0;
  uint16_t message_number = 0;
  uint16_t after_action = 0;
};

struct FirmwareConfig {
  // ---- transport
  AcpiConfig acpi;
  // The SMI value the flash service answers to, and where the legacy marker
  // "$VORTA" lies (offset from 0xE0000; none when unset). The byte after the
  // marker is marker_value, or smi_value when that is unset.
  uint8_t smi_value = 0xEF;
  std::optional<uint32_t> marker_offset;
  std::optional<uint8_t> marker_value;
  // Functions that answer VORTA_FUN_NOT_SUPPORTED.
  std::set<uint8_t> unsupported;

  // ---- 10h platform status and command filter record
  uint16_t interface_version = 0x1808;
  uint8_t permission = 0;
  uint8_t ac = 1;
  uint8_t dc = 101;  // percent, 101 = no battery
  uint8_t bound = 30;
  uint32_t help1 = 0;
  uint32_t help2 = 0;
  uint16_t vendor_id = 0x1656;
  uint32_t struct_size = 38;
  uint8_t skip_check = 0;
  // The filter data after "$CMDFILT" and its size field; placed at
  // filter_offset of the driver's 128-byte buffer. filter_size overrides the
  // size field the firmware writes (12 + data size otherwise).
  std::optional<std::vector<uint8_t>> command_filter;
  uint32_t filter_offset = 40;
  std::optional<uint32_t> filter_size;

  // ---- 11h platform information
  std::u16string model_name = u"VP-2000";
  std::u16string model_version = u"VP2K.1.00.05";
  uint8_t info_flags = 0x0F;
  uint32_t info_ecx = 0;

  // ---- 1Ch anti-theft flags
  uint8_t anti_theft = 0;

  // ---- 12h protect map
  std::vector<ProtectArea> protect_areas;
  std::vector<FlashRange> protect_ranges;
  // How the range list ends: an entry of all ones, or one of all zeros. The
  // rest of both buffers is left holding stale entries, as a firmware that
  // fills only what it has does.
  bool ranges_end_with_zero = false;

  // ---- 13h flash part: size code (0xFF: rom_size_field holds the size),
  // block map, and the blocks the part refuses to write or read.
  uint8_t size_code = 3;
  uint32_t rom_size_field = 0;
  std::vector<BlockRun> block_map = {{0x100, 8}};
  std::vector<FlashRange> write_locked;
  std::vector<FlashRange> read_locked;
  // Devices 13h describes for other selectors in CL; any selector that is
  // neither 0 nor listed here is refused.
  std::map<uint8_t, FlashDeviceRecord> other_devices;

  // ---- 1Eh ROM map
  std::vector<RomArea> rom_map;

  // ---- 17h region map: the current layout is decoded from the descriptor
  // stored at the start of the flash part, the new one from the 4 KB the
  // driver sends. The part is built with the board's descriptor, regions
  // and version table unless board_rom is cleared (then it holds only a
  // fill pattern and no descriptor).
  bool board_rom = true;
  // Region registers the chipset decodes (regions 5 and up have no name).
  uint32_t descriptor_regions = 5;
  // Access answered for a region of the current part instead of what the
  // descriptor's BIOS master permissions give (0: not fully accessible).
  std::map<uint8_t, uint8_t> region_access;
  // The ME ignition range (offset from the start of the part), listed after
  // the regions of the current part.
  std::optional<FlashRange> me_ignition;

  // ---- 20h/21h EC part (size code; none when unset)
  std::optional<uint8_t> ec_size_code = 1;

  // ---- 41h/42h extra-data service, by request type (none: not supported)
  std::map<uint8_t, ExtraDataReply> extra_data;

  // ---- 44h common flash check (none: not supported)
  std::optional<FlashCheckAnswer> flash_check;

  // ---- 45h condition data: the verdict per item code (1 for an item not
  // listed); the answer's signature and total size can be spoiled.
  std::map<uint8_t, uint8_t> cond_verdicts;
  std::optional<std::string> cond_answer_signature;
  std::optional<uint32_t> cond_answer_size;

  // ---- PFAT service behind 41h/42h (none: 41h/42h answer from extra_data)
  std::optional<PfatServiceConfig> pfat;
  // ---- update hooks: 19h consent to flash, 1Ah OEM hook, 1Bh approval of
  // an image whose model was not checked, 49h factory copy restore
  uint8_t consent_answer = 0x00;
  uint8_t oem_hook_answer = 0x00;
  // 1Bh answer per page, by the place in EDI; others get the default.
  std::map<uint32_t, uint8_t> approval_answers;
  uint8_t approval_default = 0x00;
  // The status word 49h writes into the request (bit 15: type not known).
  uint16_t factory_restore_status = 0;

  // ---- 48h secure capsule flash (not supported unless set): the action
  // answered in CL once a capsule was taken.
  bool secure_capsule = false;
  uint8_t capsule_action = 0;
  // ---- 4Ch OEM secure flash (not supported unless set): the three flag
  // bits answered in AH and the action answered in CL.
  bool oem_secure_flash = false;
  bool oem_authenticated = true;
  bool oem_continue_allowed = false;
  bool oem_flash_done = true;
  uint8_t oem_action = 0;
};

// One 1Ah call: the phase (CL) and its argument (CH).
struct OemHookCall {
  uint8_t phase;
  uint8_t argument;
};
// One page offered for approval (1Bh): where it belongs and its data.
struct ApprovalPage {
  uint32_t place;
  std::vector<uint8_t> data;
};

// A fault injected at one call (VortaFirmware::InjectFault).
enum class FaultKind {
  kStatus,        // the call answers a failure status and does nothing
  kCorruptRead,   // a block read (14h) returns its data with one byte changed
  kRefusedWrite,  // a write is refused and nothing is written
  kPowerCut,      // the power goes: a write leaves its block erased; this and every later call fail
  kBadWrite,      // a block write (15h) answers success but leaves one byte of its block wrong
};

// One dispatched call.
struct VortaCall {
  uint8_t function;
  SMI_REGISTERS in;
  SMI_REGISTERS out;
  uint8_t status;
};
// Every OUT that reached the SMI path, whatever its port and value.
struct SmiWrite {
  uint16_t port;
  uint8_t value;
};
struct CompletionCall {
  uint8_t clear_cmos;
  uint8_t action;
  uint8_t finish_value;
};
struct FlashWrite {
  uint32_t address;
  uint32_t size;
};
struct EcWrite {
  uint8_t index;
  uint32_t size;
  bool final;
};
struct ExtraDataRequest {
  uint8_t type;
  uint8_t size_index;
  uint32_t data_size;
};
struct ExtraDataTransfer {
  uint8_t type;
  uint8_t block;
  std::vector<uint8_t> data;
};
// What the driver told the common flash check: the fields by id and the
// switch words.
struct FlashCheckRequest {
  std::map<uint8_t, std::vector<uint8_t>> fields;
  std::vector<std::string> switches;
  std::vector<uint8_t> switch_list;  // as received, up to and including 0xFF
  uint64_t request_page;
};

// A descriptor list the firmware accepted (48h, 4Ch): the image size from
// ECX, the list's address and its pieces {length, address}; mode is EDI of
// 4Ch (1 validate, 0 validate and flash), 0 for 48h.
struct SecurePiece {
  uint64_t length;
  uint64_t address;
};
struct SecureFlashRequest {
  uint8_t function;
  uint32_t size;
  uint64_t list_address;
  uint32_t mode;
  std::vector<SecurePiece> pieces;
};

// One item of condition data the firmware judged.
struct CondDataRequest {
  uint8_t item;
  uint8_t format;
  std::vector<uint8_t> data;
  uint64_t address;
};

class VortaFirmware {
 public:
  // Publishes the ACPI tables and the legacy marker and takes the platform's
  // SMI path. Configure before the driver loads: its initialisation asks.
  VortaFirmware(Platform &platform, FirmwareConfig config);
  ~VortaFirmware();
  VortaFirmware(const VortaFirmware &) = delete;
  VortaFirmware &operator=(const VortaFirmware &) = delete;

  // The configuration may change between calls (e.g. a new answer).
  FirmwareConfig &Config() { return config_; }

  // ---- call record
  const std::vector<VortaCall> &Calls() const { return calls_; }
  size_t CallCount(uint8_t function) const;
  std::vector<uint8_t> Sequence() const;
  const std::vector<SmiWrite> &Writes() const { return writes_; }
  void ClearRecord();
  const std::vector<CompletionCall> &Completions() const { return completions_; }
  const std::vector<FlashWrite> &FlashWrites() const { return flash_writes_; }
  const std::vector<EcWrite> &EcWrites() const { return ec_writes_; }
  const std::vector<ExtraDataTransfer> &ExtraDataTransfers() const { return extra_transfers_; }
  const std::vector<ExtraDataRequest> &ExtraDataRequests() const { return extra_requests_; }
  // The selector (CL) of every 13h call the model answered.
  const std::vector<uint8_t> &FlashDeviceSelectors() const { return device_selectors_; }
  // A flash session is open from a 12h or 13h call until the completion
  // call (16h); block reads and writes are refused outside one.
  bool SessionOpen() const { return session_open_; }
  const std::vector<FlashCheckRequest> &FlashChecks() const { return flash_checks_; }
  const std::vector<CondDataRequest> &CondDataRequests() const { return cond_requests_; }
  const std::vector<SecureFlashRequest> &SecureFlashRequests() const { return secure_requests_; }
  // Update hooks, in call order (only calls whose request passed the checks).
  size_t ConsentRequests() const { return consent_requests_; }
  const std::vector<OemHookCall> &OemHookCalls() const { return oem_hook_calls_; }
  const std::vector<ApprovalPage> &ApprovalPages() const { return approval_pages_; }
  size_t FactoryRestores() const { return factory_restores_; }

  // ---- parts
  uint32_t RomSize() const;
  uint32_t RomBase() const { return static_cast<uint32_t>(kFourGb - RomSize()); }
  // Contents of the flash part (RomSize bytes, the byte at RomBase first).
  std::vector<uint8_t> &Flash() { return flash_; }
  std::vector<uint8_t> &EcPart() { return ec_; }

  // ---- fault injection
  // The next calls of `function` answer these statuses and do nothing else.
  void ScriptStatus(uint8_t function, std::vector<uint8_t> statuses);
  // Every call of `function` answers `status` (until cleared with nullopt).
  void FailAlways(uint8_t function, std::optional<uint8_t> status);
  // Of the next reads (14h), `skip` are correct, then `count` return data
  // with one byte changed.
  void CorruptReads(int count, int skip = 0);
  // Of the next writes (15h, a PFAT block, 20h, a secure flash of 48h or
  // 4Ch), `skip` succeed, then `count` fail and write nothing: with `status`,
  // a PFAT block with a non-zero error word, 4Ch with its flash-done flag clear.
  void FailWrites(int count, uint8_t status = kVortaDeviceError, int skip = 0);
  // Of the next writes (15h), `skip` are programmed right, then `count`
  // answer success with one byte of the block wrong (a weak cell).
  void CorruptWrites(int count, int skip = 0);
  // Drops every scripted or injected fault.
  void ClearFaults();
  // The n-th write from now (15h, a PFAT block, 20h or a secure flash; 1 =
  // the next) is cut short: its block is left erased and every later call
  // fails. A secure flash programs the part from its start and loses the
  // block that holds the middle of the part.
  void PowerCutAtWrite(int n);
  bool PoweredOff() const { return powered_off_; }
  // The dispatched call `call_index` calls from now (0 = the next) meets
  // `kind`, through the faults above. A read fault needs a block read, a
  // refused write a write (see WritesFlash) and a bad write a block write;
  // otherwise the call runs unharmed. A power cut fails the call even when
  // it does not write.
  void InjectFault(size_t call_index, FaultKind kind);
  // Whether a call with these registers programs flash or the EC part.
  static bool WritesFlash(uint8_t function, const SMI_REGISTERS &in);

  // ---- write services (pfat_service.cpp, ec_service.cpp)
  const std::vector<PfatBlockWrite> &PfatBlocks() const { return pfat_blocks_; }
  // Transfers the PFAT service ended with the last-block flag, and EC
  // transfers the EC service saw end (last-block flag or closing write).
  int PfatUpdatesCompleted() const { return pfat_completed_; }
  int EcUpdatesCompleted() const { return ec_completed_; }

 private:
  void OnSmi(SMI_REGISTERS &registers, uint8_t value, uint16_t port);
  uint8_t Dispatch(uint8_t function, SMI_REGISTERS &r);
  // A buffer the firmware reads or writes: below 4 GB and inside memory.
  bool InMemory(uint64_t address, uint64_t size) const;
  // A record passed with its full address (it may lie on the caller's stack).
  bool Readable(uint64_t address, uint64_t size) const;
  bool Overlaps(const std::vector<FlashRange> &ranges, uint32_t address, uint32_t size) const;
  bool InRom(uint64_t address, uint64_t size) const;

  uint8_t PlatformStatus(SMI_REGISTERS &r);
  uint8_t PlatformInformation(SMI_REGISTERS &r);
  uint8_t ProtectMap(SMI_REGISTERS &r);
  uint8_t FlashDevice(SMI_REGISTERS &r);
  uint8_t ReadBlock(SMI_REGISTERS &r);
  uint8_t WriteBlock(SMI_REGISTERS &r);
  uint8_t Complete(SMI_REGISTERS &r);
  uint8_t AntiTheft(SMI_REGISTERS &r);
  uint8_t RomMap(SMI_REGISTERS &r);
  uint8_t RegionMap(SMI_REGISTERS &r);
  void BuildBoardRom();
  uint8_t EcWriteBlock(SMI_REGISTERS &r);
  uint8_t EcSize(SMI_REGISTERS &r);
  uint8_t ExtraDataInfo(SMI_REGISTERS &r);
  uint8_t ExtraDataWrite(SMI_REGISTERS &r);
  uint8_t CommonFlashCheck(SMI_REGISTERS &r);
  uint8_t CheckCondData(SMI_REGISTERS &r);
  uint8_t SecureCapsuleFlash(SMI_REGISTERS &r);
  uint8_t OemSecureFlash(SMI_REGISTERS &r);
  // Checks a descriptor list; `image` is the contiguous memory it describes
  // (empty for a probe), read in place.
  uint8_t ReadSecureList(uint8_t function, SMI_REGISTERS &r, uint32_t mode, std::span<const uint8_t> &image);
  // The write services and the power cut (pfat_service.cpp, ec_service.cpp).
  bool CutPower(std::vector<uint8_t> &part, uint64_t offset, uint64_t size);
  // The next injected write fault (FailWrites) for any write service.
  bool RefuseWrite();
  // A secure flash programs the whole part; false when the power was cut.
  bool ProgramPart(std::span<const uint8_t> image);
  void ApplyInjectedFault(uint8_t function, const SMI_REGISTERS &in);
  uint8_t PfatInfo(uint8_t *request);
  uint8_t PfatTransfer(SMI_REGISTERS &r);
  uint64_t PfatCheckBlock(uint8_t block, const uint8_t *data, uint32_t size);
  void EcResetTransfer();
  // The completion call ends any PFAT or EC transfer left unfinished.
  void EndTransfers();
  uint8_t FlashConsent(SMI_REGISTERS &r);
  uint8_t OemHook(SMI_REGISTERS &r);
  uint8_t ApproveModelCheckPage(SMI_REGISTERS &r);
  uint8_t FactoryCopyRestore(SMI_REGISTERS &r);

  Platform &platform_;
  FirmwareConfig config_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ec_;
  std::vector<VortaCall> calls_;
  std::vector<SmiWrite> writes_;
  std::vector<CompletionCall> completions_;
  std::vector<FlashWrite> flash_writes_;
  std::vector<EcWrite> ec_writes_;
  std::vector<ExtraDataTransfer> extra_transfers_;
  std::vector<ExtraDataRequest> extra_requests_;
  std::vector<uint8_t> device_selectors_;
  bool session_open_ = false;
  std::vector<FlashCheckRequest> flash_checks_;
  std::vector<CondDataRequest> cond_requests_;
  std::vector<SecureFlashRequest> secure_requests_;
  size_t consent_requests_ = 0;
  std::vector<OemHookCall> oem_hook_calls_;
  std::vector<ApprovalPage> approval_pages_;
  size_t factory_restores_ = 0;
  std::map<uint8_t, std::deque<uint8_t>> scripted_;
  std::map<uint8_t, uint8_t> failing_;
  int corrupt_skip_ = 0, corrupt_count_ = 0;
  int write_fail_skip_ = 0, write_fail_count_ = 0;
  int bad_write_skip_ = 0, bad_write_count_ = 0;
  uint8_t write_fail_status_ = kVortaDeviceError;
  int power_cut_at_ = 0;
  bool powered_off_ = false;
  size_t dispatched_ = 0;  // calls dispatched so far, never cleared
  struct InjectedFault {
    size_t at;
    FaultKind kind;
  };
  std::optional<InjectedFault> injected_;
  enum class PfatStep { kIdle, kAnnounced, kSent };
  PfatStep pfat_step_ = PfatStep::kIdle;
  uint32_t pfat_announced_ = 0;
  uint64_t pfat_error_word_ = 0;
  int pfat_announces_ = 0, pfat_transfers_ = 0, pfat_queries_ = 0;
  int pfat_next_block_ = 0;
  int pfat_completed_ = 0;
  std::vector<PfatBlockWrite> pfat_blocks_;
  uint32_t ec_next_block_ = 0;
  uint32_t ec_last_size_ = 0;
  bool ec_short_seen_ = false;
  int ec_completed_ = 0;
};

}  // namespace vp
