// Platform interfaces of the chipset firmware that the device updater reads:
// the global NVS protocol and the time-stamp counter frequency table.
#pragma once

#include "efi_types.h"

// Global NVS protocol. Its first member points to the firmware's NVS area,
// where the firmware keeps, among others, the BARs of PCI functions it hid
// from configuration space.
#define PLATFORM_NVS_PROTOCOL_GUID                                                 \
  {                                                                                \
    0x074E1E48, 0x8132, 0x47A1, { 0x8C, 0x2C, 0x3F, 0x14, 0xAD, 0x9A, 0x66, 0xDC } \
  }

struct PLATFORM_NVS_PROTOCOL {
  VOID *Area;
};
static_assert(offsetof(PLATFORM_NVS_PROTOCOL, Area) == 0);

// Configuration table whose 8-byte value is the time-stamp counter frequency
// in Hz.
#define TSC_FREQUENCY_TABLE_GUID                                                   \
  {                                                                                \
    0xDBA6A7E3, 0xBB57, 0x4BE7, { 0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87 } \
  }
