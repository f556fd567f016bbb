// devfwupd: keeps the firmware of the external device on I2C controller 0 in
// step with the 32 KB device image in the platform flash.
#pragma once

#include "efi/efi.h"
#include "efi/efi_chipset.h"

#define DEVICE_UPDATE_PROTOCOL_GUID                                                \
  {                                                                                \
    0x7DC29005, 0x0622, 0x4483, { 0xAC, 0x99, 0x4D, 0xFB, 0x19, 0x12, 0xED, 0x67 } \
  }

struct DEVICE_UPDATE_PROTOCOL {
  EFI_STATUS(EFIAPI *Update)(VOID);
};
static_assert(sizeof(DEVICE_UPDATE_PROTOCOL) == sizeof(void *));

// ---------------------------------------------------------------- device image
#define DEVICE_IMAGE_ADDRESS 0xFFF68000u
#define DEVICE_IMAGE_SIZE 0x8000u
#define DEVICE_IMAGE_VERSION_OFFSET 0x6DF2u
#define DEVICE_VERSION_SIZE 4
#define DEVICE_PAGE_SIZE 0x80u
#define DEVICE_BLOCK_SIZE 0x20u
#define DEVICE_UPDATE_ATTEMPTS 3

// ------------------------------------------------------------ CMOS and reset
#define CMOS_INDEX_PORT 0x72
#define CMOS_DATA_PORT 0x73
#define CMOS_UPDATE_STATE 0x6D
#define CMOS_UPDATE_STATE_CURRENT 0xAA   // versions equal, nothing done
#define CMOS_UPDATE_STATE_UPDATING 0xAB  // an attempt is under way or failed
#define CMOS_DEVICE_PROGRAMMED 0x6E
#define CMOS_DEVICE_PROGRAMMED_MARK 0xFF
#define RESET_CONTROL_PORT 0xCF9
#define RESET_CONTROL_FULL_RESET 6
#define RESET_DELAY_US 400000u
#define PMC_RESET_CONFIG_REGISTER 0x48
#define PMC_RESET_CONFIG_BIT 0x100000u

// --------------------------------------------------- PCI Express and chipset
#define PCIE_BASE 0xE0000000u
#define PCIE_ADDRESS(Bus, Dev, Func, Reg) \
  ((UINTN)PCIE_BASE + ((UINTN)(Bus) << 20) + ((UINTN)(Dev) << 15) + ((UINTN)(Func) << 12) + (UINTN)(Reg))
#define LPC_DEVICE 31
#define LPC_ACPI_BASE_REGISTER 0x40
#define LPC_ACPI_DECODE_ENABLE 0x2
#define LPC_PMC_BASE_REGISTER 0x44
#define PMC_BASE_MASK 0xFFFFFE00u  // the low 9 bits are not part of the base
#define PMC_FUNCTION_DISABLE_REGISTER 0x34
#define ACPI_DEFAULT_BASE 0x400
#define ACPI_PM_TIMER_OFFSET 8
#define ACPI_BASE_MASK 0xFF80u

// ------------------------------------------------------------ progress code
#define PROGRESS_CODE_ENABLED 0x08  // bit of gProgressCodeConfig
#define PROGRESS_CONTROLLER 1
#define PROGRESS_ADDRESS 0x40
#define PROGRESS_PREFIX 0x12

// ----------------------------------------------------------- device protocol
#define DEVICE_VERSION_ADDRESS 0x70
#define DEVICE_REGISTER_ADDRESS 0x60
#define DEVICE_CONTROLLER 0

#define DEVICE_CHIP_ID_HIGH 0xF01C
#define DEVICE_CHIP_ID_LOW 0xF01D
#define DEVICE_CHIP_ID 0x3730
#define DEVICE_KEY_REGISTER_1 0xFE80
#define DEVICE_KEY_REGISTER_2 0xFE81
#define DEVICE_CONTROL_0 0xF010
#define DEVICE_CONTROL_1 0xF011
#define DEVICE_CONTROL_READY 0xF012
#define DEVICE_FINAL_CONTROL 0xFD12
#define DEVICE_BANK_0 0x0000
#define DEVICE_BANK_1 0x0100
#define DEVICE_PAGE_BUFFER 0x8000
#define DEVICE_PAGE_PARAM_0 0x80F0
#define DEVICE_PAGE_OFFSET_HIGH 0x80F1
#define DEVICE_PAGE_OFFSET_LOW 0x80F2
#define DEVICE_PAGE_PARAM_3 0x80F3
#define DEVICE_PAGE_PARAM_4 0x80F4
#define DEVICE_PAGE_LENGTH 0x80F5
#define DEVICE_BANK_STATUS 0x80F6
#define DEVICE_BANK_COMMAND 0x80F7
#define DEVICE_BANK_FREE 0x2
#define DEVICE_COMMAND_ERASE 0x11
#define DEVICE_COMMAND_PROGRAM 0x20
#define DEVICE_COMMAND_FINISH 0x80

// Results of ProgramDevice besides 0 and a failed first control write.
#define PROGRAM_BAD_CHIP_ID 1
#define PROGRAM_ERASE_FAILED 3
#define PROGRAM_PROGRAM_FAILED 4
#define PROGRAM_FINISH_FAILED 6
#define SELECT_BANK_NONE_FREE 7
#define WAIT_REGISTER_TIMEOUT 8

// ------------------------------------------------------ I2C host controllers
#define I2C_CONTROLLER_COUNT 7
#define I2C_MAX_ADDRESS 0x3FF

// One PCI function of the chipset's I2C host controllers. The BARs start
// with the build-time defaults and are updated from the hardware at run time.
struct I2C_CONTROLLER_RECORD {
  UINT8 Segment;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT64 Bar0;
  UINT64 Bar1;
  UINT16 NvsOffset;  // BAR0 of the function in the NVS area when it is hidden
  UINT8 DisableBit;  // bit of the PMC function-disable register
};

// One copy of the controller logic with its own state. The updater and the
// progress code each own one; the flags select where the two differ.
struct I2C_HOST {
  I2C_CONTROLLER_RECORD *Records;  // record 0 is function 0 and not used
  UINT8 LastController;
  BOOLEAN CacheTargetAddress;  // skip the target write when the address is unchanged
  BOOLEAN NvsBar32;            // the NVS area holds 32-bit BARs
  BOOLEAN HiddenNeedsNvs;      // a hidden function without the NVS protocol is not ready
  BOOLEAN FlagsOnEveryByte;    // STOP/repeated START flags go with every byte, not first/last
  BOOLEAN DrainAfterEachByte;  // wait for the transmit FIFO to empty after each byte
  BOOLEAN ConfirmWrites;       // a write that ends with STOP returns once it is off the bus
  UINT32 CurrentBase;          // base of the controller last set up, 0 before
  UINT32 ControlWord;
  UINT16 TargetAddress;  // last address written to the target register
};

extern "C" {

// ------------------------------------------------------------- driver state
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern UINT64 gTscFrequency;
extern BOOLEAN gBootServicesExited;
extern EFI_EVENT gExitBootServicesEvent;
extern DEVICE_UPDATE_PROTOCOL gDeviceUpdateProtocol;
extern const EFI_GUID gDeviceUpdateProtocolGuid;
extern I2C_HOST gI2cHost;
extern I2C_HOST gProgressI2cHost;
extern const UINT8 gProgressCodeConfig;

// ------------------------------------------------------------ entry (update)
EFI_STATUS EFIAPI DeviceUpdateEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Update(VOID);
EFI_STATUS EFIAPI DeviceUpdateUnload(EFI_HANDLE ImageHandle);
EFI_STATUS UpdateDeviceFirmware(const UINT8 *Image);
BOOLEAN DeviceVersionMatches(const UINT8 *DeviceVersion, const UINT8 *Image);
VOID WriteCmos(UINT16 IndexPort, UINT16 DataPort, UINT8 Index, UINT8 Value);
[[noreturn]] VOID ResetPlatform(VOID);

// ------------------------------------------------------------- device access
EFI_STATUS ReadDeviceVersion(UINT8 *Version);
EFI_STATUS DeviceRegWrite(UINT16 Register, UINT8 Value);
EFI_STATUS DeviceRegRead(UINT16 Register, UINT8 *Value);
UINTN SelectBank(UINT16 *Bank);
UINTN WaitRegister(UINT16 Register, UINT8 Expected, UINT8 Mask);
EFI_STATUS ProgramDevice(const UINT8 *Image);

// -------------------------------------------------- I2C host controller logic
EFI_STATUS I2cHostSetup(I2C_HOST *Host, UINTN Controller, UINT16 Address);
EFI_STATUS I2cHostWrite(I2C_HOST *Host, UINTN Controller, UINT16 Address, UINTN Length, const UINT8 *Data, BOOLEAN Stop,
                        BOOLEAN Restart);
EFI_STATUS I2cHostRead(I2C_HOST *Host, UINT16 Address, UINTN Length, UINT8 *Buffer);
UINT64 I2cHostGetControllerBar(I2C_HOST *Host, UINTN Controller);
EFI_STATUS I2cHostEnableController(I2C_HOST *Host, UINTN Controller);

// The updater's controller instance.
EFI_STATUS I2cBusSetup(UINTN Controller, UINT16 Address);
EFI_STATUS I2cBusWrite(UINTN Controller, UINT16 Address, UINTN Length, const UINT8 *Data, BOOLEAN KeepOpen);
EFI_STATUS I2cBusRead(UINTN Controller, UINT16 Address, UINTN Length, UINT8 *Buffer);
UINT64 GetControllerBar(UINTN Controller);
EFI_STATUS EnableController(UINTN Controller);

// ------------------------------------------------------- platform services
EFI_STATUS LibrarySetup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID LibraryCleanup(VOID);
UINT64 MeasureTscFrequency(VOID);
VOID InitializeTscFrequency(VOID);
VOID RegisterExitBootServicesNotify(VOID);
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context);
VOID MicroSecondDelay(UINTN MicroSeconds);
VOID SendProgressCode(UINT8 Code);
UINT32 PmcBase(VOID);
VOID *LocatePlatformNvsArea(VOID);

}  // extern "C"
