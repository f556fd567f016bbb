// Driver entry: library set-up, the load progress code, and the update
// protocol, which is installed on the driver's own handle and called at once.
#include "devfwupd/devfwupd.h"

namespace {

// Build-time options of this build: no minimum UEFI revision, and no unload
// support (the driver stays resident).
constexpr UINT32 kMinimumUefiRevision = 0;
constexpr UINTN kUnloadImageCount = 0;
constexpr UINT8 kLoadProgressCode = 0xDA;

}  // namespace

extern "C" {

const EFI_GUID gDeviceUpdateProtocolGuid = DEVICE_UPDATE_PROTOCOL_GUID;
DEVICE_UPDATE_PROTOCOL gDeviceUpdateProtocol = {Update};

EFI_STATUS EFIAPI Update(VOID) { return UpdateDeviceFirmware((const UINT8 *)(UINTN)DEVICE_IMAGE_ADDRESS); }

// The module's own unload step has nothing to release beyond the library's.
EFI_STATUS EFIAPI DeviceUpdateUnload(EFI_HANDLE ImageHandle) {
  LibraryCleanup();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceUpdateEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if constexpr (kMinimumUefiRevision != 0) {
    if (SystemTable->Hdr.Revision < kMinimumUefiRevision) {
      return EFI_INCOMPATIBLE_VERSION;
    }
  }
  LibrarySetup(ImageHandle, SystemTable);
  if constexpr (kUnloadImageCount != 0) {
    EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &LoadedImageGuid, (VOID **)&LoadedImage))) {
      LoadedImage->Unload = DeviceUpdateUnload;
    }
  }
  SendProgressCode(kLoadProgressCode);

  EFI_STATUS Status = gBS->InstallProtocolInterface(&ImageHandle, &gDeviceUpdateProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    &gDeviceUpdateProtocol);
  if (!EFI_ERROR(Status)) {
    DEVICE_UPDATE_PROTOCOL *Protocol = nullptr;
    Status = gBS->LocateProtocol(&gDeviceUpdateProtocolGuid, nullptr, (VOID **)&Protocol);
    if (!EFI_ERROR(Status)) {
      Status = Protocol->Update();
    }
    // An entry that fails is unloaded by the firmware: leave no interface
    // behind that points into the freed image.
    if (EFI_ERROR(Status)) {
      gBS->UninstallProtocolInterface(ImageHandle, &gDeviceUpdateProtocolGuid, &gDeviceUpdateProtocol);
    }
  }
  if (EFI_ERROR(Status)) {
    LibraryCleanup();
  }
  return Status;
}

}  // extern "C"
