// The external device on I2C controller 0: its version query at 0x70 and its
// register interface at 0x60, through which the 32 KB program memory is
// erased and written in 128-byte pages over two alternating buffer banks.
#include "devfwupd/devfwupd.h"

namespace {

// Every write to the register address begins with one of these op bytes. kOpSelect precedes a
// register's high and low address bytes. kOpWriteValue precedes one value, kOpBlockWrite precedes
// a length and data, and kOpReadValue precedes a read.
constexpr UINT8 kOpSelect = 0x00;
constexpr UINT8 kOpWriteValue = 0x01;
constexpr UINT8 kOpBlockWrite = 0x03;
constexpr UINT8 kOpReadValue = 0x81;
constexpr UINT8 kKeyValue1 = 0x48;
constexpr UINT8 kKeyValue2 = 0x03;
constexpr UINT8 kReadyBit = 0x2;
constexpr UINT8 kFinalControlValue = 3;
// WaitRegister makes at most 100 reads with 1000 µs stalls between them, so it gives up after
// roughly 100 ms of stalls.
constexpr UINTN kWaitReads = 100;
constexpr UINTN kWaitStallUs = 1000;
constexpr UINTN kBlockStallUs = 1000;

EFI_STATUS SelectRegister(UINT16 Register) {
  // The register is sent high byte first; for example, 0xF01C goes out as {0x00, 0xF0, 0x1C}.
  const UINT8 Bytes[] = {kOpSelect, (UINT8)(Register >> 8), (UINT8)Register};
  return I2cBusWrite(DEVICE_CONTROLLER, DEVICE_REGISTER_ADDRESS, sizeof Bytes, Bytes, FALSE);
}

// The key sequence that unlocks the device's control registers; its outcome
// is not checked by the caller.
VOID WriteKeySequence() {
  // The second key byte is written only if the first write succeeded.
  if (!EFI_ERROR(DeviceRegWrite(DEVICE_KEY_REGISTER_1, kKeyValue1))) {
    DeviceRegWrite(DEVICE_KEY_REGISTER_2, kKeyValue2);
  }
}

UINT16 OtherBankStatus(UINT16 Bank) {
  // This returns the status register of the other bank: 0x80F6 + 0x100 = 0x81F6 for bank 0, and
  // 0x80F6 for bank 1.
  return Bank == DEVICE_BANK_0 ? DEVICE_BANK_STATUS + DEVICE_BANK_1 : DEVICE_BANK_STATUS + DEVICE_BANK_0;
}

// Sets the page parameters of a bank whose command is written, waits until
// the other bank is done and starts the bank. Returns the start write's status.
EFI_STATUS StartPageCommand(UINT16 Bank, UINTN PageOffset) {
  // Page registers are bank-relative, because bank 1 adds 0x100 to each. The statuses of these
  // writes are not checked.
  DeviceRegWrite(DEVICE_PAGE_PARAM_3 + Bank, 0);
  DeviceRegWrite(DEVICE_PAGE_PARAM_4 + Bank, 0);
  DeviceRegWrite(DEVICE_PAGE_LENGTH + Bank, DEVICE_PAGE_SIZE);
  DeviceRegWrite(DEVICE_PAGE_PARAM_0 + Bank, 0);
  // The page offset is split into high and low bytes; for example, page 0x7F80 writes 0x7F and
  // then 0x80.
  DeviceRegWrite(DEVICE_PAGE_OFFSET_HIGH + Bank, (UINT8)(PageOffset >> 8));
  DeviceRegWrite(DEVICE_PAGE_OFFSET_LOW + Bank, (UINT8)PageOffset);
  // The wait's result is not checked. After its reads run out, the start write below happens
  // anyway.
  WaitRegister(OtherBankStatus(Bank), DEVICE_BANK_FREE, DEVICE_BANK_FREE);
  return DeviceRegWrite(DEVICE_BANK_STATUS + Bank, 0);
}

EFI_STATUS ErasePages() {
  UINT16 Bank = DEVICE_BANK_0;
  EFI_STATUS Status = EFI_SUCCESS;
  // 0x8000 / 0x80 gives 256 pages. SelectBank's result is not checked: if no bank reads as free,
  // Bank keeps its previous value, which is bank 0 on the first page.
  for (UINTN Page = 0; Page < DEVICE_IMAGE_SIZE; Page += DEVICE_PAGE_SIZE) {
    SelectBank(&Bank);
    // A failed erase command stops at once. Otherwise Status holds only the most recent start
    // write's result.
    if (EFI_ERROR(DeviceRegWrite(DEVICE_BANK_COMMAND + Bank, DEVICE_COMMAND_ERASE))) {
      return PROGRAM_ERASE_FAILED;
    }
    Status = StartPageCommand(Bank, Page);
  }
  return EFI_ERROR(Status) ? PROGRAM_ERASE_FAILED : EFI_SUCCESS;
}

// The page buffer is filled in four 32-byte blocks, each followed by a 1 ms
// pause the device needs to store it. Only the last start write counts.
EFI_STATUS ProgramPages(const UINT8 *Image) {
  UINT16 Bank = DEVICE_BANK_0;
  // 256 pages of four 32-byte blocks make 1,024 block writes. Each is followed by a 1 ms stall, so
  // the pauses alone total about 1.02 s.
  for (UINTN Page = 0; Page < DEVICE_IMAGE_SIZE; Page += DEVICE_PAGE_SIZE) {
    SelectBank(&Bank);
    for (UINTN Block = 0; Block < DEVICE_PAGE_SIZE; Block += DEVICE_BLOCK_SIZE) {
      // The buffer is 34 bytes: the op, the length 0x20, and 32 image bytes. The aggregate
      // initializer zeroes the tail before it is filled.
      UINT8 Bytes[2 + DEVICE_BLOCK_SIZE] = {kOpBlockWrite, DEVICE_BLOCK_SIZE};
      for (UINTN Index = 0; Index < DEVICE_BLOCK_SIZE; Index++) {
        Bytes[2 + Index] = Image[Page + Block + Index];
      }
      // The block's buffer register is 0x8000 + bank + block offset; for example, bank 1, block
      // 0x40 gives 0x8140. If the select fails, that block's data write is skipped.
      if (!EFI_ERROR(SelectRegister((UINT16)(DEVICE_PAGE_BUFFER + Bank + Block)))) {
        I2cBusWrite(DEVICE_CONTROLLER, DEVICE_REGISTER_ADDRESS, sizeof Bytes, Bytes, FALSE);
      }
      gBS->Stall(kBlockStallUs);
    }
    DeviceRegWrite(DEVICE_BANK_COMMAND + Bank, DEVICE_COMMAND_PROGRAM);
    StartPageCommand(Bank, Page);
  }
  // The result comes from one more start write to the last page's bank.
  return EFI_ERROR(DeviceRegWrite(DEVICE_BANK_STATUS + Bank, 0)) ? PROGRAM_PROGRAM_FAILED : EFI_SUCCESS;
}

EFI_STATUS FinishProgramming() {
  UINT16 Bank = DEVICE_BANK_0;
  SelectBank(&Bank);
  // Both banks must report free before the final control value and the finish command are written
  // to the bank SelectBank chose.
  WaitRegister(DEVICE_BANK_STATUS + DEVICE_BANK_0, DEVICE_BANK_FREE, DEVICE_BANK_FREE);
  WaitRegister(DEVICE_BANK_STATUS + DEVICE_BANK_1, DEVICE_BANK_FREE, DEVICE_BANK_FREE);
  DeviceRegWrite(DEVICE_FINAL_CONTROL, kFinalControlValue);
  DeviceRegWrite(DEVICE_BANK_COMMAND + Bank, DEVICE_COMMAND_FINISH);
  return EFI_ERROR(DeviceRegWrite(DEVICE_BANK_STATUS + Bank, 0)) ? PROGRAM_FINISH_FAILED : EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS ReadDeviceVersion(UINT8 *Version) {
  const UINT8 Query[] = {0x02, 0x51};
  // The query write and then the one-byte write precede a 4-byte read. The second write passes
  // TRUE for KeepOpen, as DeviceRegRead does before its read.
  EFI_STATUS Status = I2cBusWrite(DEVICE_CONTROLLER, DEVICE_VERSION_ADDRESS, sizeof Query, Query, FALSE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 Read[] = {0x01};
  Status = I2cBusWrite(DEVICE_CONTROLLER, DEVICE_VERSION_ADDRESS, sizeof Read, Read, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return I2cBusRead(DEVICE_CONTROLLER, DEVICE_VERSION_ADDRESS, DEVICE_VERSION_SIZE, Version);
}

EFI_STATUS DeviceRegWrite(UINT16 Register, UINT8 Value) {
  // Each register write is two bus writes: the 3-byte select, then the op with the value.
  EFI_STATUS Status = SelectRegister(Register);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 Bytes[] = {kOpWriteValue, Value};
  return I2cBusWrite(DEVICE_CONTROLLER, DEVICE_REGISTER_ADDRESS, sizeof Bytes, Bytes, FALSE);
}

EFI_STATUS DeviceRegRead(UINT16 Register, UINT8 *Value) {
  EFI_STATUS Status = SelectRegister(Register);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 Bytes[] = {kOpReadValue};
  Status = I2cBusWrite(DEVICE_CONTROLLER, DEVICE_REGISTER_ADDRESS, sizeof Bytes, Bytes, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return I2cBusRead(DEVICE_CONTROLLER, DEVICE_REGISTER_ADDRESS, 1, Value);
}

UINTN SelectBank(UINT16 *Bank) {
  static constexpr UINT16 kBanks[] = {DEVICE_BANK_0, DEVICE_BANK_1};
  for (UINT16 Candidate : kBanks) {
    UINT8 Status = 0;
    // Bank 0 is tried first. Only the low nibble of the status is compared with 2. A failed read
    // skips that bank, and *Bank is left unchanged when the function returns
    // SELECT_BANK_NONE_FREE.
    if (!EFI_ERROR(DeviceRegRead(DEVICE_BANK_STATUS + Candidate, &Status)) && (Status & 0x0F) == DEVICE_BANK_FREE) {
      *Bank = Candidate;
      return 0;
    }
  }
  return SELECT_BANK_NONE_FREE;
}

UINTN WaitRegister(UINT16 Register, UINT8 Expected, UINT8 Mask) {
  for (UINTN Read = 0; Read < kWaitReads; Read++) {
    UINT8 Value = 0;
    // A failed read counts as a miss and still costs a stall.
    if (!EFI_ERROR(DeviceRegRead(Register, &Value)) && (Value & Mask) == Expected) {
      return 0;
    }
    gBS->Stall(kWaitStallUs);
  }
  return WAIT_REGISTER_TIMEOUT;
}

EFI_STATUS ProgramDevice(const UINT8 *Image) {
  UINT8 IdHigh = 0;
  UINT8 IdLow = 0;
  // The ID is high byte then low; a read of 0x37 and 0x30 gives 0x3730, the only accepted value.
  if (EFI_ERROR(DeviceRegRead(DEVICE_CHIP_ID_HIGH, &IdHigh)) || EFI_ERROR(DeviceRegRead(DEVICE_CHIP_ID_LOW, &IdLow)) ||
      (UINT16)(IdHigh << 8 | IdLow) != DEVICE_CHIP_ID) {
    return PROGRAM_BAD_CHIP_ID;
  }
  WriteKeySequence();
  // Only this control write's failure is returned as an EFI status. The remaining setup writes are
  // not checked.
  EFI_STATUS Status = DeviceRegWrite(DEVICE_CONTROL_0, 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  WriteKeySequence();
  UINT8 Control = 0;
  // This read-modify-write sets bit 0 and keeps the other bits. If the read fails, Control stays 0
  // and only bit 0 is written.
  DeviceRegRead(DEVICE_CONTROL_READY, &Control);
  DeviceRegWrite(DEVICE_CONTROL_READY, Control | 1);
  DeviceRegWrite(DEVICE_CONTROL_1, 0);
  DeviceRegWrite(DEVICE_CONTROL_0, 0);
  WaitRegister(DEVICE_CONTROL_READY, kReadyBit, kReadyBit);

  // Erase, program and finish run in that order. The first nonzero result is returned.
  Status = ErasePages();
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Status = ProgramPages(Image);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return FinishProgramming();
}

}  // extern "C"
