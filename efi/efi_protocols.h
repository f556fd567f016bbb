// The protocols the drivers consume or provide, with their GUIDs.
#pragma once

#include "efi_system.h"

// ------------------------------------------------------------------------ GUIDs
#define EFI_LOADED_IMAGE_PROTOCOL_GUID                                             \
  {                                                                                \
    0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
// Each GUID macro expands to a brace initializer for EFI_GUID: one 32-bit field, two 16-bit fields
// and eight bytes. The drivers use it to initialize a local const EFI_GUID and pass that by
// address to LocateProtocol, HandleProtocol or InstallConfigurationTable.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID                                       \
  {                                                                                \
    0x964E5B22, 0x6459, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
#define EFI_FILE_INFO_GUID                                                         \
  {                                                                                \
    0x09576E92, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
#define EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID                                       \
  {                                                                                \
    0x387477C2, 0x69C7, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
#define EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID                                        \
  {                                                                                \
    0x387477C1, 0x69C7, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
#define EFI_COMPONENT_NAME_PROTOCOL_GUID                                           \
  {                                                                                \
    0x107A772C, 0xD5E1, 0x11D4, { 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }
#define EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID                                       \
  {                                                                                \
    0x2F707EBB, 0x4A1A, 0x11D4, { 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }
#define EFI_CPU_IO_PROTOCOL_GUID                                                   \
  {                                                                                \
    0xB0732526, 0x38C8, 0x4B40, { 0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45 } \
  }
// RegisterExitBootServicesNotify looks this protocol up to learn whether it runs in SMRAM. When
// the lookup fails, it creates the exit-boot-services event as usual.
#define EFI_SMM_BASE2_PROTOCOL_GUID                                                \
  {                                                                                \
    0xF4CCBFB7, 0xF6E0, 0x47FD, { 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91 } \
  }
#define EFI_ACPI_10_TABLE_GUID                                                     \
  {                                                                                \
    0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }
#define EFI_ACPI_20_TABLE_GUID                                                     \
  {                                                                                \
    0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } \
  }
// This GUID names an event group, not a protocol. CreateEventEx joins OnExitBootServices to it so
// that gBootServicesExited is set when boot services end, after which SendProgressCode stops
// touching the I2C bus.
#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES                                         \
  {                                                                                \
    0x27ABF055, 0xB1B8, 0x4C26, { 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF } \
  }
#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID                                         \
  {                                                                                \
    0x752F3136, 0x4E16, 0x4FDC, { 0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA } \
  }
#define EFI_GLOBAL_VARIABLE_GUID                                                   \
  {                                                                                \
    0x8BE4DF61, 0x93CA, 0x11D2, { 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C } \
  }

// ------------------------------------------------------------------ Loaded Image
#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

// The firmware fills this structure and the driver only reads or patches it in place. Member order
// and padding must therefore match the firmware's layout exactly, and the static_asserts below pin
// that layout for both pointer widths.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // DeviceUpdateEntry writes DeviceUpdateUnload here only when kUnloadImageCount is not 0.
  // Otherwise the firmware's own value stays and the image remains resident.
  EFI_IMAGE_UNLOAD Unload;
};
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFULL
// On 64-bit: Revision takes 4 bytes padded to 8, and each pointer takes 8, so DeviceHandle sits at
// 24. LoadOptionsSize at 48 is padded to 56, ImageBase is at 64 and ImageSize at 72. The two
// 4-byte enums sit at 80 and 84, which puts Unload at 88 and the total at 96.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
#else
// UINT64 members are 8-byte aligned in the firmware's IA32 layout.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
// On IA32: pointers take 4 bytes, so DeviceHandle sits at 12 and ImageBase at 32. ImageSize then
// skips 36 to reach 40, the enums sit at 48 and 52, and Unload lands at 56. The 60 bytes are
// rounded up to 64 by the 8-byte alignment.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
#endif

// --------------------------------------------------------------- File and volume
#define EFI_FILE_MODE_READ 0x0000000000000001ULL
// The open modes are OR-ed into the OpenMode argument of Open. CREATE is the top bit of the 64-bit
// value and goes together with READ and WRITE.
#define EFI_FILE_MODE_WRITE 0x0000000000000002ULL
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL
// These are attribute bits, used both in the Attributes argument of Open and in
// EFI_FILE_INFO::Attribute.
#define EFI_FILE_READ_ONLY 0x01ULL
#define EFI_FILE_DIRECTORY 0x10ULL
#define EFI_FILE_PROTOCOL_REVISION 0x00010000ULL

struct EFI_FILE_PROTOCOL;
// Open is called on a directory handle, such as the root returned by OpenVolume. FileName is
// resolved relative to that directory, and the new handle comes back in NewHandle and is released
// with its own Close.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize is in and out: it holds the buffer's capacity on entry and the number of bytes
// transferred on return. A read at end of file returns 0 bytes.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// With EFI_FILE_INFO_GUID this fills an EFI_FILE_INFO. When the buffer is too small, it returns
// EFI_BUFFER_TOO_SMALL and sets BufferSize to the size needed, so callers query first and then
// allocate.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                              UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                              UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);

// Revision is UINT64 and precedes ten function pointers, so Open starts at offset 8 on both
// pointer widths.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
};
// On 64-bit the size is 8 + 10 * 8 = 88 bytes; on IA32 it is 8 + 10 * 4 = 48.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 8 + 10 * sizeof(void *));
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 8 + 9 * sizeof(void *));

// The record has variable size: FileName runs past the declared single element. Size counts the
// whole record, name and terminating NUL included.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
// Three UINT64 members take 24 bytes and three 16-byte EFI_TIME values take 48, which puts
// Attribute at 72. The 8-byte Attribute then puts FileName at 80.
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                               EFI_FILE_PROTOCOL **Root);
// OpenVolume returns the volume's root directory, the starting handle for every Open on that
// volume.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME OpenVolume;
};
// The 8-byte Revision keeps OpenVolume at 8 whatever the pointer width.
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

// ------------------------------------------------------------------------ Console
struct EFI_INPUT_KEY {
  // ScanCode is 0 when UnicodeChar holds a character. UnicodeChar is 0 for keys that have only a
  // scan code.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
// The two 16-bit fields give 4 bytes with no padding.
static_assert(sizeof(EFI_INPUT_KEY) == 4);

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // This event is signalled when a key is ready, so a caller can wait on it before calling
  // ReadKeyStroke.
  EFI_EVENT WaitForKey;
};

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
// Five INT32 members take 20 bytes and the BOOLEAN sits at 20. The 4-byte alignment then pads the
// total to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                                UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  // Mode points to the state the firmware keeps current; the protocol holds no copy of it.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
// Nine function pointers plus the Mode pointer make ten pointer-sized slots.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 10 * sizeof(void *));
// SetAttribute is the sixth slot, index 5, after Reset, OutputString, TestString, QueryMode and
// SetMode.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 5 * sizeof(void *));

// ---------------------------------------------------------------- Component Name
struct EFI_COMPONENT_NAME_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                                               CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                   const CHAR8 *Language, CHAR16 **ControllerName);
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  // SupportedLanguages is the language-code string that the Language argument of both calls must
  // match.
  const CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 3 * sizeof(void *));

// ------------------------------------------------- PCI Root Bridge I/O and CPU I/O
enum EFI_IO_WIDTH : UINT32 {
  EfiIoWidthUint8,
  EfiIoWidthUint16,
  EfiIoWidthUint32,
  EfiIoWidthUint64,
  EfiIoWidthFifoUint8,
  EfiIoWidthFifoUint16,
  EfiIoWidthFifoUint32,
  EfiIoWidthFifoUint64,
  EfiIoWidthFillUint8,
  EfiIoWidthFillUint16,
  EfiIoWidthFillUint32,
  EfiIoWidthFillUint64,
  EfiIoWidthMaximum
};

// Configuration address used by the root bridge's Pci.Read/Write.
#define EFI_PCI_ADDRESS(bus, dev, func, reg) \
  (((UINT64)(bus) << 24) | ((UINT64)(dev) << 16) | ((UINT64)(func) << 8) | (UINT64)(reg))

// Pci.Read and Pci.Write take addresses built by EFI_PCI_ADDRESS. For example, bus 0, device 0x18,
// function 1, register 0x10 gives (0x18 << 16) | (1 << 8) | 0x10 = 0x180110.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;
// Mem, Io and Pci share this signature: Count elements of the given Width move between Address and
// Buffer.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_IO_WIDTH Width,
                                                       UINT64 Address, UINTN Count, VOID *Buffer);
// The poll functions re-read Address until (value & Mask) equals Value or Delay expires; Delay is
// in 100 ns units. The last value read is returned in Result.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_POLL)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_IO_WIDTH Width,
                                                        UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay,
                                                        UINT64 *Result);
struct EFI_PCI_ROOT_BRIDGE_IO_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_MEM Write;
};
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_POLL PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_POLL PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_ACCESS Pci;
  // These members are held as plain pointers so that the members after them keep their offsets.
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  VOID *GetAttributes;
  VOID *SetAttributes;
  VOID *Configuration;
  UINT32 SegmentNumber;
};
// ParentHandle, the two poll functions and the two-pointer Mem and Io pairs take 7 slots before
// Pci. Pci adds 2 and the nine VOID pointers add 9, so SegmentNumber lands at 18.
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 7 * sizeof(void *));
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 18 * sizeof(void *));

struct EFI_CPU_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_CPU_IO_PROTOCOL_IO_MEM)(EFI_CPU_IO_PROTOCOL *This, EFI_IO_WIDTH Width, UINT64 Address,
                                                       UINTN Count, VOID *Buffer);
struct EFI_CPU_IO_PROTOCOL_ACCESS {
  EFI_CPU_IO_PROTOCOL_IO_MEM Read;
  EFI_CPU_IO_PROTOCOL_IO_MEM Write;
};
struct EFI_CPU_IO_PROTOCOL {
  EFI_CPU_IO_PROTOCOL_ACCESS Mem;
  EFI_CPU_IO_PROTOCOL_ACCESS Io;
};
// Io follows the two Mem pointers.
static_assert(offsetof(EFI_CPU_IO_PROTOCOL, Io) == 2 * sizeof(void *));

// -------------------------------------------------------------------- SMM Base2
struct EFI_SMM_BASE2_PROTOCOL;
// InSmm reports through InSmram whether the caller runs inside SMRAM. When it reports TRUE, the
// driver creates no exit-boot-services event.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(EFI_SMM_BASE2_PROTOCOL *This, VOID **Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 2 * sizeof(void *));

// ------------------------------------------------------------ Shell Parameters
// The shell installs it on an application's image handle: the split command
// line (Argv[0] is the program) and the shell's standard file handles.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  // Argv holds Argc entries, and the first one is the program itself.
  CHAR16 **Argv;
  UINTN Argc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 5 * sizeof(void *));
// Argc sits in the second slot, directly after the Argv pointer.
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == sizeof(void *));

// A media device path node of type 4, subtype 4: a file path, NUL-terminated.
#define MEDIA_DEVICE_PATH 0x04
// Combined with type MEDIA_DEVICE_PATH, this subtype marks a node whose CHAR16 path follows the
// 4-byte node header of type, subtype and 16-bit length.
#define MEDIA_FILEPATH_DP 0x04
// A node of this type ends the device path, so walkers stop at it rather than at a count.
#define END_DEVICE_PATH_TYPE 0x7F
