// Wrappers of the VORTA firmware functions: session set-up and platform
// queries, the flash table and block services, and the extended services.
// Each function has two layers: Vorta_NNh makes the SMI with its retry rule,
// FuncVorta_NNh interprets the answer.
#pragma once

#include "efi/efi.h"
#include "flashdrv/core/driver.h"
#include "flashdrv/smi/transport.h"

#define VORTA_10H_BUFFER_BYTES 128
#define VORTA_11H_BUFFER_BYTES 319
#define VORTA_11H_NAME_BYTES 64
#define VORTA_11H_VERSION_BYTES 255
#define VORTA_LIST_BUFFER_BYTES 4096
#define VORTA_13H_BLOCK_MAP_OFFSET 0x800
#define VORTA_13H_ROM_SIZE_OFFSET 0x44
#define VORTA_13H_MAX_BLOCK_MAP_ENTRIES 64
#define VORTA_SIZE_CODE_INVALID 0xFF
#define VORTA_SIZE_CODE_MAX 8
#define VORTA_SIZE_CODE_UNIT 0x10000u

#define INTERFACE_VERSION_MIN_1CH 0x1805
#define DC_NO_BATTERY 101

#define PROTECT_RANGE_SLOTS 254
#define FLASH_TABLE_MAX_ENTRIES 4096
#define FLASH_UNIT_64K 0x10000
#define FLASH_UNIT_4K 0x1000
#define ROM_MAP_MAX_RECORDS 128
#define COMMAND_FILTER_HEADER_BYTES 12
#define FLASH_CHECK_ERROR_MESSAGES 20
#define EC_BLOCK_BYTES 0x10000
#define VORTA_17H_BUFFER_BYTES 4096
#define VORTA_17H_NEW_LIST_OFFSET 0x100
#define VORTA_17H_LIST_ENTRIES 5

// Flash-descriptor region types of the 17h lists; the first five are also
// the slots of the region maps, the ME ignition range takes the sixth.
#define REGION_TYPE_DESC 0x00
#define REGION_TYPE_BIOS 0x01
#define REGION_TYPE_ME 0x02
#define REGION_TYPE_GBE 0x03
#define REGION_TYPE_PLATFORM_DATA 0x04
#define REGION_TYPE_ME_IGN 0x20
#define REGION_TYPE_END 0xFF
#define REGION_SLOT_ME_IGN 5
#define REGION_MAP_SLOTS 6

// Block type codes of the protect map (the FlashType index).
#define FLASH_TYPE_PEI 0x00
#define FLASH_TYPE_CPU_MICROCODE 0x01
#define FLASH_TYPE_VARIABLE 0x02
#define FLASH_TYPE_DXE 0x03
#define FLASH_TYPE_EC 0x04
#define FLASH_TYPE_LOGO 0x05
#define FLASH_TYPE_PASSWORD 0x0F
#define FLASH_TYPE_OEM_NVS 0x10
#define FLASH_TYPE_END 0xFF

// ROM map area types.
#define ROM_AREA_NV_STORAGE 0x06
#define ROM_AREA_FACTORY_COPY 0x16

// Completion actions (CL of 16h).
#define FINISH_ACTION_NONE 0
#define FINISH_ACTION_SHUTDOWN 1
#define FINISH_ACTION_REBOOT 2

// Extra-data request types of the protected-range write path.
#define EXTRA_DATA_TYPE_WRITE 0x58
#define EXTRA_DATA_TYPE_STATUS 0x5A
#define EXTRA_DATA_FLAG_UNSUPPORTED 0x8000
#define EXTRA_DATA_FLAG_VALUE 0x2000

#pragma pack(push, 1)

// The 10h answer: registers in bytes 0 to 3, the firmware's record after.
struct PLATFORM_STATUS {
  UINT8 MinorVersion;
  UINT8 MajorVersion;
  UINT8 FirmwareReturnCode;
  UINT8 Permission;
  UINT8 Ac;
  UINT8 Dc;
  UINT8 Bound;
  UINT32 Help1;
  UINT32 Help2;
  UINT16 VendorID;
  UINT8 Reserved[16];
  UINT32 StructSize;
  UINT8 SkipCheck;
};

// Built by the driver in the 10h buffer for the firmware to read.
struct TOOL_INFORMATION {
  CHAR8 Signature[4];
  UINT8 Major;
  UINT8 Minor;
  CHAR8 Revision[3];
  CHAR8 Interface[6];
  CHAR8 Build[3];
  UINT8 End;
};

struct PLATFORM_INFORMATION {
  UINT8 ModelNameCheck;
  UINT8 ModelVersionCheck;
  UINT8 AllowSameVersion;
  UINT8 VerifyFileChecksum;
  UINT8 DisableDisplayName;
  UINT8 DisableDisplayVersion;
  UINT8 DisableComparison;
  UINT8 EnableExtended;
  UINT8 AllowAlpCommand;
  CHAR16 ModelName[PLATFORM_INFO_CHARS];
  CHAR16 ModelVersion[PLATFORM_INFO_CHARS];
};

struct FLASH_TABLE_ENTRY {
  UINT32 Address;
  UINT32 Size;
  UINT8 Reserved;
};

// 12h answers.
struct PROTECT_TYPED_ENTRY {
  UINT8 Type;
  UINT32 Address;
  UINT32 Size;
};
struct PROTECT_RANGE_ENTRY {
  UINT32 Address;
  UINT32 Size;
};

// 13h block map entry.
struct BLOCK_MAP_ENTRY {
  UINT16 BlockSize;  // in units of 256 bytes
  UINT16 Count;
};

// 16h completion record.
struct COMPLETION_RECORD {
  CHAR8 Signature[8];
  UINT32 Size;
  UINT8 FinishValue;
};

// 1Eh answer entry, and the record the driver keeps of it.
struct ROM_MAP_ENTRY {
  UINT8 Type;
  UINT32 Start;
  UINT32 Size;
  UINT32 Attribute;
};
struct ROM_MAP_RECORD {
  UINT8 Type;
  UINT32 RomOffset;
  UINT32 Size;
  UINT32 Start;
  UINT32 End;
  UINT32 Attribute;
};

struct ADDRESS_RANGE {
  UINT32 Start;
  UINT32 End;  // inclusive
};

// 44h request information.
struct FLASH_CHECK_INFO {
  UINT8 AcPresent;
  UINT8 BatteryPresent;
  UINT8 BatteryCharge;
  CHAR8 CurrentVersion[100];
  CHAR8 NewVersion[100];
  CHAR8 CurrentModelName[300];
  CHAR8 NewModelName[300];
};
// 44h reply, written by the firmware at the start of the switch-word list.
struct FLASH_CHECK_REPLY {
  UINT16 Denied;
  UINT16 MessageNumber;
  UINT16 AfterAction;
};
struct FLASH_CHECK_RESULT {
  UINT8 Denied;
  UINT16 MessageNumber;
  UINT16 AfterAction;
};

// 17h answer entry, and the record the driver keeps of a region; a region
// with Offset = Size = 0 is not there.
struct REGION_LIST_ENTRY {
  UINT8 Type;
  UINT32 Offset;
  UINT32 Size;
  UINT8 Access;
};
struct REGION_ENTRY {
  UINT32 Offset;
  UINT32 Size;
  UINT8 Access;
};

// 41h request and, in the same bytes, the firmware's reply.
struct EXTRA_DATA_REQUEST {
  CHAR8 Signature[4];
  UINT32 Length;
  UINT8 Type;
  UINT8 SizeIndex;
  UINT32 DataSize;
  UINT8 Unused[38];
};
struct EXTRA_DATA_REPLY {
  CHAR8 Signature[4];
  UINT32 ReplyLength;
  UINT8 BlockSize;
  UINT8 DataSizeIndex;
  UINT32 PhysicalSize;
  UINT16 Flags;
  UINT64 Value;
  UINT8 Unused[28];
};

#pragma pack(pop)

static_assert(sizeof(PLATFORM_STATUS) == 38);
static_assert(offsetof(PLATFORM_STATUS, MajorVersion) == 1);
static_assert(offsetof(PLATFORM_STATUS, FirmwareReturnCode) == 2);
static_assert(offsetof(PLATFORM_STATUS, Permission) == 3);
static_assert(offsetof(PLATFORM_STATUS, Ac) == 4);
static_assert(offsetof(PLATFORM_STATUS, Dc) == 5);
static_assert(offsetof(PLATFORM_STATUS, Bound) == 6);
static_assert(offsetof(PLATFORM_STATUS, Help1) == 7);
static_assert(offsetof(PLATFORM_STATUS, Help2) == 11);
static_assert(offsetof(PLATFORM_STATUS, VendorID) == 15);
static_assert(offsetof(PLATFORM_STATUS, Reserved) == 17);
static_assert(offsetof(PLATFORM_STATUS, StructSize) == 33);
static_assert(offsetof(PLATFORM_STATUS, SkipCheck) == 37);

static_assert(sizeof(TOOL_INFORMATION) == 19);
static_assert(offsetof(TOOL_INFORMATION, Major) == 4);
static_assert(offsetof(TOOL_INFORMATION, Minor) == 5);
static_assert(offsetof(TOOL_INFORMATION, Revision) == 6);
static_assert(offsetof(TOOL_INFORMATION, Interface) == 9);
static_assert(offsetof(TOOL_INFORMATION, Build) == 15);
static_assert(offsetof(TOOL_INFORMATION, End) == 18);

static_assert(sizeof(PLATFORM_INFORMATION) == 1033);
static_assert(offsetof(PLATFORM_INFORMATION, ModelVersionCheck) == 1);
static_assert(offsetof(PLATFORM_INFORMATION, AllowSameVersion) == 2);
static_assert(offsetof(PLATFORM_INFORMATION, VerifyFileChecksum) == 3);
static_assert(offsetof(PLATFORM_INFORMATION, DisableDisplayName) == 4);
static_assert(offsetof(PLATFORM_INFORMATION, DisableDisplayVersion) == 5);
static_assert(offsetof(PLATFORM_INFORMATION, DisableComparison) == 6);
static_assert(offsetof(PLATFORM_INFORMATION, EnableExtended) == 7);
static_assert(offsetof(PLATFORM_INFORMATION, AllowAlpCommand) == 8);
static_assert(offsetof(PLATFORM_INFORMATION, ModelName) == 9);
static_assert(offsetof(PLATFORM_INFORMATION, ModelVersion) == 521);

static_assert(sizeof(FLASH_TABLE_ENTRY) == 9);
static_assert(offsetof(FLASH_TABLE_ENTRY, Size) == 4);
static_assert(offsetof(FLASH_TABLE_ENTRY, Reserved) == 8);
static_assert(sizeof(PROTECT_TYPED_ENTRY) == 9);
static_assert(offsetof(PROTECT_TYPED_ENTRY, Address) == 1);
static_assert(offsetof(PROTECT_TYPED_ENTRY, Size) == 5);
static_assert(sizeof(PROTECT_RANGE_ENTRY) == 8);
static_assert(offsetof(PROTECT_RANGE_ENTRY, Size) == 4);
static_assert(sizeof(BLOCK_MAP_ENTRY) == 4);
static_assert(offsetof(BLOCK_MAP_ENTRY, Count) == 2);
static_assert(sizeof(COMPLETION_RECORD) == 13);
static_assert(offsetof(COMPLETION_RECORD, Size) == 8);
static_assert(offsetof(COMPLETION_RECORD, FinishValue) == 12);

static_assert(sizeof(ROM_MAP_ENTRY) == 13);
static_assert(offsetof(ROM_MAP_ENTRY, Start) == 1);
static_assert(offsetof(ROM_MAP_ENTRY, Size) == 5);
static_assert(offsetof(ROM_MAP_ENTRY, Attribute) == 9);
static_assert(sizeof(ROM_MAP_RECORD) == 21);
static_assert(offsetof(ROM_MAP_RECORD, RomOffset) == 1);
static_assert(offsetof(ROM_MAP_RECORD, Size) == 5);
static_assert(offsetof(ROM_MAP_RECORD, Start) == 9);
static_assert(offsetof(ROM_MAP_RECORD, End) == 13);
static_assert(offsetof(ROM_MAP_RECORD, Attribute) == 17);
static_assert(sizeof(REGION_LIST_ENTRY) == 10);
static_assert(offsetof(REGION_LIST_ENTRY, Offset) == 1);
static_assert(offsetof(REGION_LIST_ENTRY, Size) == 5);
static_assert(offsetof(REGION_LIST_ENTRY, Access) == 9);
static_assert(sizeof(REGION_ENTRY) == 9);
static_assert(offsetof(REGION_ENTRY, Size) == 4);
static_assert(offsetof(REGION_ENTRY, Access) == 8);
static_assert(sizeof(ADDRESS_RANGE) == 8);
static_assert(offsetof(ADDRESS_RANGE, End) == 4);

static_assert(sizeof(FLASH_CHECK_INFO) == 803);
static_assert(offsetof(FLASH_CHECK_INFO, BatteryPresent) == 1);
static_assert(offsetof(FLASH_CHECK_INFO, BatteryCharge) == 2);
static_assert(offsetof(FLASH_CHECK_INFO, CurrentVersion) == 3);
static_assert(offsetof(FLASH_CHECK_INFO, NewVersion) == 103);
static_assert(offsetof(FLASH_CHECK_INFO, CurrentModelName) == 203);
static_assert(offsetof(FLASH_CHECK_INFO, NewModelName) == 503);
static_assert(sizeof(FLASH_CHECK_REPLY) == 6);
static_assert(offsetof(FLASH_CHECK_REPLY, MessageNumber) == 2);
static_assert(offsetof(FLASH_CHECK_REPLY, AfterAction) == 4);
static_assert(sizeof(FLASH_CHECK_RESULT) == 5);
static_assert(offsetof(FLASH_CHECK_RESULT, MessageNumber) == 1);
static_assert(offsetof(FLASH_CHECK_RESULT, AfterAction) == 3);

static_assert(sizeof(EXTRA_DATA_REQUEST) == 52);
static_assert(offsetof(EXTRA_DATA_REQUEST, Length) == 4);
static_assert(offsetof(EXTRA_DATA_REQUEST, Type) == 8);
static_assert(offsetof(EXTRA_DATA_REQUEST, SizeIndex) == 9);
static_assert(offsetof(EXTRA_DATA_REQUEST, DataSize) == 10);
static_assert(offsetof(EXTRA_DATA_REQUEST, Unused) == 14);
static_assert(sizeof(EXTRA_DATA_REPLY) == 52);
static_assert(offsetof(EXTRA_DATA_REPLY, ReplyLength) == 4);
static_assert(offsetof(EXTRA_DATA_REPLY, BlockSize) == 8);
static_assert(offsetof(EXTRA_DATA_REPLY, DataSizeIndex) == 9);
static_assert(offsetof(EXTRA_DATA_REPLY, PhysicalSize) == 10);
static_assert(offsetof(EXTRA_DATA_REPLY, Flags) == 14);
static_assert(offsetof(EXTRA_DATA_REPLY, Value) == 16);
static_assert(offsetof(EXTRA_DATA_REPLY, Unused) == 24);

extern "C" {

// ---- session set-up and platform queries
extern PLATFORM_STATUS SavedPlatformStatus;
extern UINT8 *CommandFilterTable;
extern PLATFORM_INFORMATION SavedPlatformInformation;
extern UINT8 AntiTheftPresent;
extern UINT8 SmiInitialized;
// The last Initialize ran to its end; InitialSmi opens no session otherwise.
extern BOOLEAN InitializeSucceeded;
extern UINT16 VendorCode;
extern UINT32 SessionRomSize;
// Flags of the running update, set by the image checks of the update flows.
extern BOOLEAN SecureImage;
extern BOOLEAN SecurePlatform;

BOOLEAN InitialSmi(UINT8 FullCheck);
BOOLEAN FuncVorta_10h(VOID);
BOOLEAN Vorta_10h(UINT8 *Buffer);
BOOLEAN FuncVorta_11h(VOID);
// *Buffer: a firmware buffer of VORTA_11H_BUFFER_BYTES (FreeFirmwareBuffer).
BOOLEAN Vorta_11h(UINT8 **Buffer, UINT8 *Flags, UINT32 *Ecx);
EFI_STATUS FuncVorta_1Ch(VOID);
BOOLEAN Vorta_1Ch(UINT8 *Flags);
VOID GetPlatformStatus(PLATFORM_STATUS *Status);
VOID GetPlatformInformation(PLATFORM_INFORMATION *Information);
VOID GetCommandFilterTable(UINT8 **Table);
BOOLEAN IsVendor(UINT16 Vendor);

// ---- flash table and block services
extern UINT32 ProtectRangeStart[PROTECT_RANGE_SLOTS];
extern UINT32 ProtectRangeEnd[PROTECT_RANGE_SLOTS];
extern FLASH_TABLE_ENTRY FlashTable[FLASH_TABLE_MAX_ENTRIES];
extern UINT32 FlashTableCount;
extern UINT32 RomSize;
extern UINT32 RomBaseAddress;
extern UINT32 FlashUnitSize;

BOOLEAN FuncVorta_12h(VOID);
// Both lists: firmware buffers of VORTA_LIST_BUFFER_BYTES (FreeFirmwareBuffer).
BOOLEAN Vorta_12h(UINT8 **TypedList, UINT8 **RangeList);
BOOLEAN FuncVorta_13h(VOID);
// *Buffer: a firmware buffer of VORTA_LIST_BUFFER_BYTES (FreeFirmwareBuffer).
BOOLEAN Vorta_13h(UINT8 **Buffer);
VOID MarkReservedBlock(VOID);
// The block read lands in a buffer below 4 GB that the firmware filled; the
// caller releases it with FreeFirmwareBuffer(Buffer, Size).
BOOLEAN FuncVorta_14h(UINT32 Address, UINT32 Size, UINT8 **Buffer, BOOLEAN *Locked);
BOOLEAN Vorta_14h(UINT32 Address, UINT32 Size, UINT8 **Buffer, UINT8 *Status);
BOOLEAN FuncVorta_15h(UINT32 Address, const UINT8 *Data, UINT32 Size);
// While held, the compare and verify reads of FuncVorta_15h share one kept
// buffer instead of one per read; releasing frees it.
VOID HoldBlockReadBuffer(BOOLEAN Hold);
UINT8 Vorta_15h(UINT32 Address, const UINT8 *Data, UINT32 Size);
BOOLEAN FuncVorta_16h(BOOLEAN Abort, UINT8 FinishValue);
BOOLEAN Vorta_16h(UINT8 Ch, UINT8 Cl, UINT8 FinishValue);
VOID SecureFlashShutDown(UINT8 Selection);
UINT32 *GetProtectRangeStart(VOID);
UINT32 GetRomBaseAddress(VOID);
UINT32 GetFlashTableCount(VOID);
UINT32 GetRomSize(VOID);
UINT32 GetFlashUnitSize(VOID);
// A pool copy of the whole flash table area; the caller frees it.
FLASH_TABLE_ENTRY *GetFlashTable(VOID);
// Count entries of a table in the flash-table layout, in the log (level 4):
// sixteen blocks per line, sizes and reserved marks.
VOID LogFlashTableEntries(const FLASH_TABLE_ENTRY *Table, UINT32 Count);

// Size codes: 0 to 8 stand for 64 KB << code.
UINT32 VortaSizeOfCode(UINT8 Code);
UINT8 VortaCodeOfSize(UINT32 Size);

// ---- flash-descriptor region map
extern BOOLEAN MeIgnPresent;
extern BOOLEAN RegionMapQueryOnly;
// Slots in the order DESC, BIOS, ME, GbE, Platform Data, ME ign.
extern REGION_ENTRY CurrentRegionMap[REGION_MAP_SLOTS];
extern REGION_ENTRY NewRegionMap[REGION_MAP_SLOTS];

INT32 FuncVorta_17h(VOID);
BOOLEAN Vorta_17h(UINT8 **Buffer);
INT32 AloneFlashRegionMap(UINT32 RomSize, UINT32 ImageSize);
VOID SetAloneFlashTableForRegionsMap(VOID);
VOID ReplanFlashTableForRegions(VOID);

// ---- extended services
extern ADDRESS_RANGE NvStorageRange;
extern ADDRESS_RANGE FactoryCopyRange;
extern UINT8 SecureBootSupported;
extern FLASH_CHECK_RESULT FlashCheckResult;
extern UINT8 FlashCheckAnswered;

BOOLEAN FuncVorta_1Eh(ROM_MAP_RECORD *Records, INT32 Count);
BOOLEAN Vorta_1Eh(UINT8 **Buffer);
BOOLEAN GetProtectRegionInfoForSecureBootFeature(VOID);
BOOLEAN IsSecureBootSupport(UINT8 *NvLocationMissing);
BOOLEAN CommonFlashFeatureCheck(const PLATFORM_INFO_TEXT *Current, const PLATFORM_INFO_TEXT *New);
BOOLEAN SMI_FlashByBiosCheck(const FLASH_CHECK_INFO *Info, const UINT8 *List, UINT32 ListSize,
                             FLASH_CHECK_RESULT *Result);
UINT32 FuncVorta_21h(UINT32 EcSize);
BOOLEAN Vorta_21h(UINT8 *Code);
BOOLEAN FuncVorta_20h(UINT8 Index, UINT32 BlockSize, UINT8 Final);
BOOLEAN Vorta_20h(const UINT8 *Block, UINT32 BlockSize, UINT8 Final, UINT8 Index);
BOOLEAN FuncVorta_41h(UINT8 Type, UINT8 SizeIndex, UINT32 DataSize, UINT64 *Value);
UINT8 Vorta_41h(UINT8 Type, UINT8 SizeIndex, UINT32 DataSize, EXTRA_DATA_REPLY *Reply);
BOOLEAN IsVorta41hSupported(VOID);
BOOLEAN Vorta_42h(UINT8 Type, const UINT8 *Data, UINT32 Size, UINT8 Block);

}  // extern "C"
