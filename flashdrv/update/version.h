// Model name and version rules: the new image against the running BIOS.
#pragma once

#include "efi/efi.h"
#include "flashdrv/core/switch.h"

// Results: 0 accepts, a positive comparison result accepts as well, and a
// refusal is an error value with the high bit set and its code in the low bits.
#define VERSION_CHECK_ERROR(Code) ((INT64)(0x8000000000000000ull | (UINT64)(Code)))
#define VERSION_CHECK_CODE(Result) ((UINT32)(UINT64)(Result))
#define VERSION_OLDER VERSION_CHECK_ERROR(1)
#define VERSION_NO_BVDT VERSION_CHECK_ERROR(2)
#define VERSION_MODEL_MISMATCH VERSION_CHECK_ERROR(3)
#define VERSION_NO_PLATFORM_ID VERSION_CHECK_ERROR(4)
#define VERSION_EMPTY VERSION_CHECK_ERROR(5)
#define VERSION_ANTI_THEFT VERSION_CHECK_ERROR(6)
#define VERSION_SAME VERSION_CHECK_ERROR(7)
#define VERSION_FORMAT_INVALID VERSION_CHECK_ERROR(8)
#define VERSION_BIOS_CALL_FAIL VERSION_CHECK_ERROR(11)
#define VERSION_BIOS_REFUSED VERSION_CHECK_ERROR(12)

// The interface version from which the anti-theft marker rule applies.
#define INTERFACE_VERSION_ANTI_THEFT 0x1806
// ASCII work copies of a model name or version.
#define VERSION_TEXT_BYTES 256

extern "C" {

INT64 CheckNewRomFVPlatformInfo(const UINT8 *Image, UINT32 ImageSize, UINT16 InterfaceVersion,
                                const CHAR16 *CurrentModelName, const CHAR16 *CurrentVersion,
                                const FUNCTIONAL_SWITCH *Switch);
// Index receives the [Platform_Check] entry used, or VERSION_OLDER (negative) for none.
INT64 PlatformCmp(const FUNCTIONAL_SWITCH *Switch, const CHAR8 *NewModelName, const CHAR8 *CurrentModelName,
                  INT64 *Index);
INT64 VersionCmp(const FUNCTIONAL_SWITCH *Switch, const CHAR8 *NewVersion, const CHAR8 *CurrentVersion);
INT64 BiosVerCmp(const CHAR8 *NewVersion, const CHAR8 *CurrentVersion);
INT64 BiosVerFmtCmp(CHAR8 *Format, const CHAR8 *NewVersion, const CHAR8 *CurrentVersion);
// At most VERSION_TEXT_BYTES - 1 characters of Source, narrowed, and a terminator.
VOID VersionTextFromUnicode(const CHAR16 *Source, CHAR8 *Destination);

}  // extern "C"
