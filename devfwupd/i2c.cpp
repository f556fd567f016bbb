// The chipset's I2C host controllers (PCI functions 1 to 7 of bus 0, device
// 0x18), driven directly through their memory-mapped registers. One copy of
// the logic serves two instances with separate state: the updater's and the
// progress code's (I2C_HOST).
#include "devfwupd/devfwupd.h"
#include "hal/hal.h"

namespace {

// Controller registers, offsets from BAR0.
constexpr UINTN kControl = 0x00;
constexpr UINTN kTarget = 0x04;
constexpr UINTN kDataCommand = 0x10;
constexpr UINTN kStandardClockHigh = 0x14;
constexpr UINTN kStandardClockLow = 0x18;
constexpr UINTN kFastClockHigh = 0x1C;
constexpr UINTN kFastClockLow = 0x20;
constexpr UINTN kInterruptMask = 0x30;
constexpr UINTN kRawInterruptStatus = 0x34;
constexpr UINTN kReceiveThreshold = 0x38;
constexpr UINTN kTransmitThreshold = 0x3C;
constexpr UINTN kClearInterrupts = 0x54;
constexpr UINTN kEnable = 0x6C;
constexpr UINTN kStatus = 0x70;
constexpr UINTN kTransmitLevel = 0x74;
constexpr UINTN kSdaHold = 0x7C;
constexpr UINTN kEnableStatus = 0x9C;
constexpr UINTN kPrivateClock = 0x800;
constexpr UINTN kPrivateReset = 0x804;

constexpr UINT32 kTransmitAbort = 1u << 6;
constexpr UINT32 kStatusTransmitNotFull = 1u << 1;
constexpr UINT32 kStatusTransmitEmpty = 1u << 2;
constexpr UINT32 kStatusReceiveNotEmpty = 1u << 3;
constexpr UINT32 kStatusMasterActive = 1u << 5;
constexpr UINT32 kTargetTenBit = 0x1000;
constexpr UINT32 kCommandRead = 0x100;
constexpr UINT32 kCommandStop = 0x200;
constexpr UINT32 kCommandRestart = 0x400;

constexpr UINT32 kBusSpeed = 400000;
constexpr UINTN kStateWaitPolls = 10000;  // 10 us apart
// A bus that does not move for this long is stuck: a full transmit FIFO (64
// bytes) takes under 6 ms on the wire even at 100 kHz.
constexpr UINTN kBusWaitUs = 20000;
constexpr UINTN kTransmitRoomPolls = kBusWaitUs / 2;  // 2 us apart, while writing
constexpr UINTN kReadRoomPolls = kBusWaitUs / 10;     // 10 us apart, while reading
// Bus time of one byte (8 bits and the acknowledge) at 400 kHz, rounded down.
constexpr UINTN kByteTimeUs = 9 * 1000000 / kBusSpeed;
constexpr UINTN kIdlePollUs = 2;
constexpr UINT32 kFifoLevelMask = 0xFF;
constexpr UINTN kDrainPolls = 1024;  // 2 us apart, per write
constexpr UINTN kReadWaits = 1024;   // 2 us apart
constexpr UINT64 kFourGb = 0x100000000ull;

// PCI configuration registers of a controller function.
constexpr UINTN kPciCommand = 0x04;
constexpr UINTN kPciBar0 = 0x10;
constexpr UINTN kPciBar1 = 0x14;
constexpr UINT16 kPciMemorySpace = 0x2;
constexpr UINT16 kPciMemoryAndMaster = 0x6;
constexpr UINT64 kBarAttributeBits = 0xF;

constexpr I2C_CONTROLLER_RECORD Record(UINT8 Function, UINT16 NvsOffset, UINT8 DisableBit) {
  return {0,
          0,
          0x18,
          Function,
          0xFE900000ull + 0x10000ull * Function,
          0xFE908000ull + 0x10000ull * Function,
          NvsOffset,
          DisableBit};
}

// Build-time table; function 0 precedes the seven controllers and is not used.
#define I2C_CONTROLLER_TABLE                                                                                 \
  {                                                                                                          \
    Record(0, 0, 0), Record(1, 0x1D0, 25), Record(2, 0x1E0, 26), Record(3, 0x1F0, 27), Record(4, 0x200, 28), \
        Record(5, 0x210, 29), Record(6, 0x220, 30), Record(7, 0x230, 31)                                     \
  }

constinit I2C_CONTROLLER_RECORD gUpdateControllers[I2C_CONTROLLER_COUNT + 1] = I2C_CONTROLLER_TABLE;
constinit I2C_CONTROLLER_RECORD gProgressControllers[I2C_CONTROLLER_COUNT + 1] = I2C_CONTROLLER_TABLE;

UINTN ConfigAddress(const I2C_CONTROLLER_RECORD &Record, UINTN Register) {
  return PCIE_ADDRESS(Record.Bus, Record.Device, Record.Function, Register);
}

BOOLEAN FunctionHidden(const I2C_CONTROLLER_RECORD &Record) {
  return MmioRead32(ConfigAddress(Record, 0)) == 0xFFFFFFFFu;
}

BOOLEAN MemorySpaceEnabled(const I2C_CONTROLLER_RECORD &Record) {
  return (MmioRead16(ConfigAddress(Record, kPciCommand)) & kPciMemorySpace) != 0;
}

VOID RefreshBarsFromConfigSpace(I2C_CONTROLLER_RECORD &Record) {
  Record.Bar0 = MmioRead32(ConfigAddress(Record, kPciBar0)) & ~kBarAttributeBits;
  Record.Bar1 = MmioRead32(ConfigAddress(Record, kPciBar1)) & ~kBarAttributeBits;
}

// The controller's BAR0 as the firmware recorded it in the NVS area; 0 when
// there is none.
UINT64 NvsBar(const I2C_HOST *Host, const UINT8 *Area, const I2C_CONTROLLER_RECORD &Record) {
  const UINT8 *Slot = Area + Record.NvsOffset;
  if (Host->NvsBar32) {
    return *(const UINT32 *)Slot;
  }
  return *(const UINT64 *)Slot;
}

// Target register value: addresses above 0x7F are sent in 10-bit form. The
// flag goes with every write of the register (set-up, address change and
// before each byte): a bare address would switch a dynamic target update
// back to 7-bit addressing and reach another device.
UINT32 TargetValue(UINT16 Address) {
  return Address > 0x7F ? (UINT32)((Address & I2C_MAX_ADDRESS) | kTargetTenBit) : Address;
}

BOOLEAN TransmitAborted(UINTN Base) { return (MmioRead32(Base + kRawInterruptStatus) & kTransmitAbort) != 0; }

EFI_STATUS ClearAbort(UINTN Base) {
  MmioRead32(Base + kClearInterrupts);
  return EFI_DEVICE_ERROR;
}

// Polls the enable status until it equals Enabled; the outcome is not used.
VOID WaitEnableStatus(UINTN Base, UINT32 Enabled) {
  for (UINTN Poll = 0; Poll < kStateWaitPolls && (MmioRead32(Base + kEnableStatus) & 1) != Enabled; Poll++) {
    MicroSecondDelay(10);
  }
}

// Clock counts, SDA hold and control word for a bus speed.
VOID ProgramBusSpeed(I2C_HOST *Host, UINTN Base, UINT32 Speed) {
  MmioWrite32(Base + kStandardClockHigh, 532);
  MmioWrite32(Base + kStandardClockLow, 626);
  MmioWrite32(Base + kFastClockHigh, 80);
  MmioWrite32(Base + kFastClockLow, 173);
  if (Speed == 100000) {
    MmioWrite32(Base + kSdaHold, 64);
    Host->ControlWord = 0x61 | 2;
  } else if (Speed == 400000) {
    MmioWrite32(Base + kSdaHold, 50);
    Host->ControlWord = 0x61 | 4;
  } else {
    MmioWrite32(Base + kSdaHold, 9);
    Host->ControlWord = 0x61 | 6;
  }
}

// Waits for the transmit FIFO to empty, from a budget shared by the bytes of
// one write. A transmit abort seen meanwhile fails the write.
EFI_STATUS DrainTransmitFifo(UINTN Base, UINTN *PollsLeft) {
  while (MmioRead32(Base + kTransmitLevel) != 0 && *PollsLeft > 0) {
    if (TransmitAborted(Base)) {
      return ClearAbort(Base);
    }
    MicroSecondDelay(2);
    (*PollsLeft)--;
  }
  if (TransmitAborted(Base)) {
    return ClearAbort(Base);
  }
  return EFI_SUCCESS;
}

// Waits until every queued byte has left the transmit FIFO and the master has
// ended the transfer with its STOP, then checks for a refusal: a NACK shows
// only once the refused byte was on the bus, long after it was queued. While
// bytes are queued the wait sleeps for their bus time instead of polling.
EFI_STATUS ConfirmWrite(UINTN Base) {
  for (UINTN WaitedUs = 0;;) {
    UINT32 Status = MmioRead32(Base + kStatus);
    if ((Status & kStatusTransmitEmpty) != 0 && (Status & kStatusMasterActive) == 0) {
      break;
    }
    if (WaitedUs >= kBusWaitUs) {
      return EFI_DEVICE_ERROR;  // the bus never finished the transfer
    }
    UINTN Queued = MmioRead32(Base + kTransmitLevel) & kFifoLevelMask;
    UINTN DelayUs = Queued != 0 ? Queued * kByteTimeUs : kIdlePollUs;
    MicroSecondDelay(DelayUs);
    WaitedUs += DelayUs;
  }
  return TransmitAborted(Base) ? ClearAbort(Base) : EFI_SUCCESS;
}

// Registers are reached through a 32-bit base: a BAR that is unassigned or
// lies above 4 GB cannot be used.
BOOLEAN UsableBar(UINT64 Bar) { return Bar != 0 && Bar < kFourGb; }

}  // namespace

extern "C" {

constinit I2C_HOST gI2cHost = {gUpdateControllers, 6, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE, 0, 0, 0};
constinit I2C_HOST gProgressI2cHost = {gProgressControllers, 4, FALSE, TRUE, TRUE, TRUE, TRUE, FALSE, 0, 0, 0};

UINT64 I2cHostGetControllerBar(I2C_HOST *Host, UINTN Controller) {
  if (Controller > Host->LastController) {
    return 0;
  }
  I2C_CONTROLLER_RECORD &Record = Host->Records[Controller + 1];
  const UINT8 *Area = (const UINT8 *)LocatePlatformNvsArea();
  if (Area == nullptr) {
    return 0;
  }
  UINT64 Bar = NvsBar(Host, Area, Record);
  if (Bar != 0) {
    return Bar;
  }
  if (FunctionHidden(Record) || !MemorySpaceEnabled(Record)) {
    return Record.Bar0;
  }
  RefreshBarsFromConfigSpace(Record);
  return Record.Bar0;
}

EFI_STATUS I2cHostEnableController(I2C_HOST *Host, UINTN Controller) {
  if (Controller > Host->LastController) {
    return EFI_INVALID_PARAMETER;
  }
  I2C_CONTROLLER_RECORD &Record = Host->Records[Controller + 1];
  if ((MmioRead32(PmcBase() + PMC_FUNCTION_DISABLE_REGISTER) & (1u << Record.DisableBit)) != 0) {
    return EFI_NOT_READY;
  }
  if (!FunctionHidden(Record)) {
    if (MemorySpaceEnabled(Record)) {
      RefreshBarsFromConfigSpace(Record);
      if (!UsableBar(Record.Bar0)) {
        return EFI_NOT_READY;  // decoding, but at no address
      }
    } else {
      MmioWrite32(ConfigAddress(Record, kPciBar0), (UINT32)Record.Bar0 & ~0xFFFu);
      MmioWrite32(ConfigAddress(Record, kPciBar1), (UINT32)Record.Bar1 & ~0xFFFu);
      UINTN Command = ConfigAddress(Record, kPciCommand);
      MmioWrite16(Command, MmioRead16(Command) | kPciMemoryAndMaster);
    }
    // Take the controller out of reset and set its private clock.
    MmioWrite32((UINTN)Record.Bar0 + kPrivateReset, 3);
    MmioWrite32((UINTN)Record.Bar0 + kPrivateClock, 0x80020003);
    return EFI_SUCCESS;
  }
  // Hidden from configuration space: the firmware recorded the BAR in NVS.
  const UINT8 *Area = (const UINT8 *)LocatePlatformNvsArea();
  if (Area == nullptr) {
    return Host->HiddenNeedsNvs ? EFI_NOT_READY : EFI_SUCCESS;
  }
  UINT64 Bar = NvsBar(Host, Area, Record);
  if (Bar == 0) {  // an empty slot leaves the default in place
    return EFI_SUCCESS;
  }
  if (!UsableBar(Bar)) {
    return EFI_NOT_READY;
  }
  Record.Bar0 = Bar;
  return EFI_SUCCESS;
}

EFI_STATUS I2cHostSetup(I2C_HOST *Host, UINTN Controller, UINT16 Address) {
  if (Address > I2C_MAX_ADDRESS || Controller > Host->LastController) {
    return EFI_INVALID_PARAMETER;
  }
  if ((!Host->CacheTargetAddress || Address != Host->TargetAddress) && Host->CurrentBase != 0) {
    MmioWrite32(Host->CurrentBase + kTarget, TargetValue(Address));
  }
  Host->TargetAddress = Address;

  const I2C_CONTROLLER_RECORD &Record = Host->Records[Controller + 1];
  // Nothing to do when this controller is the one set up last (never when
  // none has been: a base of 0 is no controller).
  if (Host->CurrentBase != 0 && Host->CurrentBase == Record.Bar0) {
    UINT64 Bar = I2cHostGetControllerBar(Host, Controller);
    if (Bar == 0 || Bar == Host->CurrentBase) {
      return EFI_SUCCESS;
    }
  }
  EFI_STATUS Status = I2cHostEnableController(Host, Controller);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Host->CurrentBase = (UINT32)Record.Bar0;
  UINTN Base = Host->CurrentBase;

  UINTN Poll = 0;
  while ((MmioRead32(Base + kStatus) & kStatusMasterActive) != 0) {
    if (++Poll > kStateWaitPolls) {
      return EFI_DEVICE_ERROR;
    }
    MicroSecondDelay(10);
  }
  MmioWrite32(Base + kEnable, 0);
  WaitEnableStatus(Base, 0);

  ProgramBusSpeed(Host, Base, kBusSpeed);
  MmioWrite32(Base + kInterruptMask, 0);
  MmioWrite32(Base + kTarget, TargetValue(Address));
  MmioWrite32(Base + kReceiveThreshold, 0);
  MmioWrite32(Base + kTransmitThreshold, 0);
  MmioWrite32(Base + kControl, Host->ControlWord);

  MmioWrite32(Base + kEnable, 1);
  WaitEnableStatus(Base, 1);
  MmioRead32(Base + kClearInterrupts);
  return EFI_SUCCESS;
}

EFI_STATUS I2cHostWrite(I2C_HOST *Host, UINTN Controller, UINT16 Address, UINTN Length, const UINT8 *Data, BOOLEAN Stop,
                        BOOLEAN Restart) {
  EFI_STATUS Status = I2cHostSetup(Host, Controller, Address);
  if (EFI_ERROR(Status) || Length == 0) {
    return Status;
  }
  UINTN Base = Host->CurrentBase;
  UINTN DrainPollsLeft = kDrainPolls;
  for (UINTN Index = 0; Index < Length; Index++) {
    // Wait for room in the transmit FIFO; a bus that never takes the bytes
    // is a device error rather than a hang.
    for (UINTN Poll = 0;; Poll++) {
      if (TransmitAborted(Base)) {
        return ClearAbort(Base);
      }
      if ((MmioRead32(Base + kStatus) & kStatusTransmitNotFull) != 0) {
        break;
      }
      if (Poll == kTransmitRoomPolls) {
        return EFI_DEVICE_ERROR;
      }
      MicroSecondDelay(2);
    }
    UINT32 Flags = 0;
    if (Host->FlagsOnEveryByte) {
      Flags = (Stop ? kCommandStop : 0) | (Restart ? kCommandRestart : 0);
    } else {
      Flags = (Index == 0 && Restart ? kCommandRestart : 0) | (Index == Length - 1 && Stop ? kCommandStop : 0);
    }
    MmioWrite32(Base + kTarget, TargetValue(Address));
    MmioWrite32(Base + kDataCommand, Data[Index] | Flags);
    MicroSecondDelay(2);
    if (Host->DrainAfterEachByte) {
      Status = DrainTransmitFifo(Base, &DrainPollsLeft);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  // A transfer kept open holds the bus for the read that follows; that read
  // sees a refusal of these bytes.
  if (Host->ConfirmWrites && Stop) {
    return ConfirmWrite(Base);
  }
  return EFI_SUCCESS;
}

EFI_STATUS I2cHostRead(I2C_HOST *Host, UINT16 Address, UINTN Length, UINT8 *Buffer) {
  UINTN Base = Host->CurrentBase;
  UINTN Queued = 0;
  UINTN Received = 0;
  UINTN Waits = 0;
  UINTN RoomPolls = 0;
  while (Length != 0) {
    if (Queued == Length && Received == Length) {
      return EFI_SUCCESS;
    }
    if (TransmitAborted(Base)) {
      return ClearAbort(Base);
    }
    if ((MmioRead32(Base + kStatus) & kStatusReceiveNotEmpty) != 0) {
      UINT8 Byte = (UINT8)MmioRead32(Base + kDataCommand);
      if (Received < Length) {  // never more than was asked for
        Buffer[Received++] = Byte;
      }
    }
    if (Queued < Length) {
      if ((MmioRead32(Base + kStatus) & kStatusTransmitNotFull) != 0) {
        UINT32 Command = kCommandRead;
        if (Length == 1) {
          Command |= kCommandStop | kCommandRestart;
        } else if (Queued == 0) {
          Command |= kCommandRestart;
        } else if (Queued == Length - 1) {
          Command |= kCommandStop;
        }
        MmioWrite32(Base + kTarget, TargetValue(Address));
        MmioWrite32(Base + kDataCommand, Command);
        Queued++;
        MicroSecondDelay(2);
      } else {
        if (RoomPolls++ == kReadRoomPolls) {
          return EFI_DEVICE_ERROR;  // the bus never takes the commands
        }
        MicroSecondDelay(10);
      }
    } else if (Received < Length) {
      if (Waits == kReadWaits) {
        return EFI_TIMEOUT;  // the device did not deliver every byte
      }
      MicroSecondDelay(2);
      Waits++;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS I2cBusSetup(UINTN Controller, UINT16 Address) { return I2cHostSetup(&gI2cHost, Controller, Address); }

EFI_STATUS I2cBusWrite(UINTN Controller, UINT16 Address, UINTN Length, const UINT8 *Data, BOOLEAN KeepOpen) {
  return I2cHostWrite(&gI2cHost, Controller, Address, Length, Data, !KeepOpen, TRUE);
}

// The controller was set up by the write that precedes every read.
EFI_STATUS I2cBusRead(UINTN Controller, UINT16 Address, UINTN Length, UINT8 *Buffer) {
  return I2cHostRead(&gI2cHost, Address, Length, Buffer);
}

UINT64 GetControllerBar(UINTN Controller) { return I2cHostGetControllerBar(&gI2cHost, Controller); }

EFI_STATUS EnableController(UINTN Controller) { return I2cHostEnableController(&gI2cHost, Controller); }

}  // extern "C"
