// Driver entry, unload, resource release and the Component Name protocol.
#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/platform_ini.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/secure.h"

extern "C" {

EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
EFI_HANDLE gImageHandle;

const EFI_GUID gFlashServiceProtocolGuid = FLASH_SERVICE_PROTOCOL_GUID;

UINT8 *m_pbyNewBiosImage;
UINT8 *m_pbyEcImage;

}  // extern "C"

namespace {

const EFI_GUID kLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID kComponentNameProtocolGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;

struct DRIVER_NAME_ENTRY {
  const CHAR8 *Language;
  CHAR16 *Name;
};

CHAR16 kDriverName[] = u"1.00.14.02";
const CHAR8 kSupportedLanguages[] = "eng";

// One entry and the terminating pair of NULL pointers.
const DRIVER_NAME_ENTRY kDriverNameTable[] = {
    {"eng", kDriverName},
    {nullptr, nullptr},
};

constexpr UINTN kIso639LanguageChars = 3;

BOOLEAN SameLanguage(const CHAR8 *A, const CHAR8 *B) {
  for (UINTN Index = 0; Index < kIso639LanguageChars; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
    if (A[Index] == '\0') {
      return FALSE;
    }
  }
  return TRUE;
}

// ISO 639-2 lookup: the supported list is a run of three-letter codes; the
// caller's language matches on its first three characters.
EFI_STATUS LookupDriverName(const CHAR8 *Language, const CHAR8 *Supported, const DRIVER_NAME_ENTRY *Table,
                            CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Supported == nullptr || Supported[0] == '\0' || Table == nullptr || Table[0].Language == nullptr) {
    return EFI_UNSUPPORTED;
  }
  for (const CHAR8 *Group = Supported; *Group != '\0';) {
    UINTN GroupLength = 0;
    while (GroupLength < kIso639LanguageChars && Group[GroupLength] != '\0') {
      GroupLength++;
    }
    if (GroupLength == kIso639LanguageChars && SameLanguage(Group, Language)) {
      for (const DRIVER_NAME_ENTRY *Entry = Table; Entry->Language != nullptr; Entry++) {
        for (const CHAR8 *Code = Entry->Language; *Code != '\0'; Code += kIso639LanguageChars) {
          if (SameLanguage(Code, Language)) {
            *Name = Entry->Name;
            return EFI_SUCCESS;
          }
        }
      }
      return EFI_UNSUPPORTED;
    }
    Group += GroupLength;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName) {
  return LookupDriverName(Language, This != nullptr ? This->SupportedLanguages : kSupportedLanguages, kDriverNameTable,
                          DriverName);
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, const CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}

}  // namespace

extern "C" {

EFI_COMPONENT_NAME_PROTOCOL gFlashComponentName = {GetDriverName, GetControllerName, kSupportedLanguages};

VOID FreeResource(VOID) {
  TraceEnter(u"FreeResource");
  FreeFirmwareBufferVar(&m_pbyNewBiosImage, NEW_BIOS_IMAGE_BYTES);
  FreeFirmwareBufferVar(&m_pbyEcImage, EC_IMAGE_BYTES);
  TraceExit(u"FreeResource");
}

EFI_STATUS EFIAPI FlashDriverUnload(EFI_HANDLE ImageHandle) {
  FreeResource();
  gBS->UninstallProtocolInterface(ImageHandle, &kComponentNameProtocolGuid, &gFlashComponentName);
  gBS->UninstallProtocolInterface(ImageHandle, &gFlashServiceProtocolGuid, &gFlashServiceProtocol);
  // Blocks the driver keeps for its whole life go with its image.
  ReleaseIniBuffer();
  FreePoolVar(&CommandFilterTable);
  FreePoolVar(&SecureInputCopy);
  SecureInputCopySize = 0;
  LogClose();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gImageHandle = ImageHandle;

  // One service table serves every caller: a second load keeps the first
  // instance and installs nothing.
  VOID *Existing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gFlashServiceProtocolGuid, nullptr, &Existing))) {
    EFI_HANDLE Handle = ImageHandle;
    EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gFlashServiceProtocolGuid, EFI_NATIVE_INTERFACE,
                                                      &gFlashServiceProtocol);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &kLoadedImageProtocolGuid, (VOID **)&LoadedImage)) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = FlashDriverUnload;
  }

  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS ComponentNameStatus =
      gBS->InstallProtocolInterface(&Handle, &kComponentNameProtocolGuid, EFI_NATIVE_INTERFACE, &gFlashComponentName);

  // A failed initialisation keeps the driver loaded; later operations fail
  // on their own preconditions.
  Initialize(SystemTable);

  // The firmware unloads an image whose entry fails: nothing installed may
  // point into it afterwards, and none of its buffers may stay allocated.
  if (EFI_ERROR(ComponentNameStatus)) {
    FlashDriverUnload(ImageHandle);
  }
  return ComponentNameStatus;
}

}  // extern "C"
