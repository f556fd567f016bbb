// Secure images: whether an input is a secure container and which version of
// the secure flash tool signed it; and the read of the running BIOS.
#include "flashdrv/update/secure.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/core/strings.h"
#include "flashdrv/smi/vorta.h"
#include "flashdrv/update/image.h"
#include "flashdrv/update/image_check.h"

namespace {

// The secure image GUID {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8} in its
// in-memory layout.
const UINT8 kSecureImageGuid[16] = {0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3, 0xAE, 0x4E,
                                    0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};

// The driver marker, built at run time so that this driver's own image holds
// it only in its data block.
VOID BuildDriverMarker(UINT8 *Marker) {
  volatile UINT8 *Out = Marker;
  Out[0] = 'T';
  Out[1] = '#';
  Out[2] = 'E';
  Out[3] = 'F';
  Out[4] = 'I';
  Out[5] = '#';
  Out[6] = 'D';
  Out[7] = 'R';
  Out[8] = 'V';
  Out[9] = '_';
}

}  // namespace

extern "C" {

BOOLEAN IsSecureImageCheck(const UINT8 *Image, UINT32 ImageSize) {
  TraceEnter(u"IsSecureImageCheck");
  UINT8 Marker[DRIVER_MARKER_BYTES];
  BuildDriverMarker(Marker);
  UINT32 At = 0;
  SetMemory(SecureFlashVersion, sizeof(SecureFlashVersion), 0);
  SecureFlashVersionFound = FindPattern(Image, ImageSize, Marker, sizeof(Marker), &At);
  if (SecureFlashVersionFound) {
    // The version text ends at its NUL, at the image's end, or after 15 characters.
    const UINT8 *Text = Image + At + DRIVER_MARKER_BYTES;
    UINT32 Room = ImageSize - At - DRIVER_MARKER_BYTES;
    for (UINT32 Index = 0; Index < Room && Index < sizeof(SecureFlashVersion) - 1 && Text[Index] != 0; Index++) {
      SecureFlashVersion[Index] = (CHAR8)Text[Index];
    }
  }

  UINT8 Signature[SECURE_SIGNATURE_BYTES];
  CHAR8 Prefix[5];
  BuildSignature(Prefix, sizeof(Prefix), "#TSB");
  CopyMemory(Signature, Prefix, 4);
  CopyMemory(Signature + 4, kSecureImageGuid, sizeof(kSecureImageGuid));
  if (!FindPattern(Image, ImageSize, Signature, sizeof(Signature), &At)) {
    TraceExit(u"IsSecureImageCheck (Normal BIOS)");
    return FALSE;
  }
  // The capsule carries any EC image itself.
  SecureImage = TRUE;
  g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage = 0;
  g_sFunctionalSwitch.UpdateEcWithPercentage = 0;
  g_sFunctionalSwitch.UpdateEcWithBios = 0;
  g_sFunctionalSwitch.UpdateEc = 0;
  TraceExit(u"IsSecureImageCheck (Secure BIOS)");
  return TRUE;
}

EFI_STATUS GetOnboardBiosImage(VOID *Buffer, UINT32 *Size) {
  TraceEnter(u"GetOnboardBiosImage");
  if (!InitialSmi(FALSE)) {
    TraceExit(u"GetOnboardBiosImage (InitialSmi fail)");
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Buffer != nullptr) {
    Status = ReadRomToBuffer(Buffer, Size);
  } else if (Size == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    *Size = RomSize;
  }
  // The completion call ends the firmware's session: the next caller that
  // needs one opens it again instead of finding it marked open.
  FuncVorta_16h(TRUE, 0);
  SmiInitialized = 0;
  if (Buffer == nullptr && Status == EFI_SUCCESS) {
    TraceExit(u"GetOnboardBiosImage (Query success)");
  } else {
    TraceExit(u"GetOnboardBiosImage");
  }
  return Status;
}

}  // extern "C"
