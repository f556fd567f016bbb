// A minimal driver module for the loader's own tests. The UEFI variable
// "TestModuleMode" chooses what the entry does: 0 installs a protocol on the
// image handle and hooks Unload, 1 enters the dead loop, 2 fails.
#include "efi/efi.h"
#include "hal/hal.h"

#define TEST_MODULE_GUID                                                           \
  {                                                                                \
    0x5EAF00D5, 0x1234, 0x4321, { 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17 } \
  }

namespace {
const EFI_GUID kTestModuleGuid = TEST_MODULE_GUID;
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_SYSTEM_TABLE *gST = nullptr;
}  // namespace

extern "C" {

UINT32 gEntryCalls = 0;  // 0 at load time in every fresh copy
UINT32 gUnloadCalls = 0;
UINT32 gTestProtocol = 0x7E57;

EFI_STATUS EFIAPI TestModuleUnload(EFI_HANDLE ImageHandle) {
  ++gUnloadCalls;
  return gST->BootServices->UninstallProtocolInterface(ImageHandle, &kTestModuleGuid, &gTestProtocol);
}

EFI_STATUS EFIAPI TestModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  ++gEntryCalls;
  UINT8 Mode = 0;
  UINTN Size = sizeof Mode;
  SystemTable->RuntimeServices->GetVariable(u"TestModuleMode", &kTestModuleGuid, nullptr, &Size, &Mode);
  if (Mode == 1) HalDeadLoop();
  if (Mode == 2) return EFI_LOAD_ERROR;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  SystemTable->BootServices->HandleProtocol(ImageHandle, &kLoadedImageGuid, (VOID **)&LoadedImage);
  LoadedImage->Unload = TestModuleUnload;
  return SystemTable->BootServices->InstallProtocolInterface(&ImageHandle, &kTestModuleGuid, EFI_NATIVE_INTERFACE,
                                                             &gTestProtocol);
}

}  // extern "C"
