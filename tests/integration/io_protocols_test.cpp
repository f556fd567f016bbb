// The virtual platform's PCI Root Bridge I/O and CPU I/O protocols: element
// widths and stepping, range and alignment checks, and that both reach the
// same configuration and port spaces the hardware facade does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vplatform/devices/pcie.h"
#include "vplatform/pci/cpu_io.h"
#include "vplatform/pci/pci_root_bridge.h"
#include "vplatform/platform.h"

namespace {

// The members are built in declaration order, so platform_ must stay first: the PCI Express space,
// the root bridge and CPU I/O all take it by reference in their initializers, and the bridge also
// takes pcie_.
class IoProtocolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vp::PciFunction &f = pcie_.Add(0, 0x1F, 3, 0x8086, 0x2930);
    // Each configuration byte from 0x40 to 0x4F holds its own offset, so a read there shows which
    // offsets it touched and in what order. Only the dword at 0x40 is made writable, which leaves
    // offset 0 fixed.
    for (uint16_t i = 0x40; i < 0x50; i++) f.Set(i, 1, i);
    f.SetWritable(0x40, 4, 0xFFFFFFFF);
    // Ports 0x400 to 0x407 hold the low byte of their number, 0x00 to 0x07.
    for (uint16_t port = 0x400; port < 0x408; port++) cpu_io_.SetPort(port, uint8_t(port));
  }
  EFI_STATUS Pci(bool write, EFI_IO_WIDTH width, uint64_t address, UINTN count, void *buffer) {
    auto *p = bridge_.Protocol();
    return (write ? p->Pci.Write : p->Pci.Read)(p, width, address, count, buffer);
  }
  EFI_STATUS Io(bool write, EFI_IO_WIDTH width, uint64_t port, UINTN count, void *buffer) {
    auto *p = cpu_io_.Protocol();
    return (write ? p->Io.Write : p->Io.Read)(p, width, port, count, buffer);
  }

  vp::Platform platform_;
  vp::PciExpress pcie_{platform_};
  vp::PciRootBridge bridge_{platform_, pcie_};
  vp::CpuIo cpu_io_{platform_};
};

TEST_F(IoProtocolsTest, ElementWidthsAndStepping) {
  const uint64_t base = EFI_PCI_ADDRESS(0, 0x1F, 3, 0x40);
  struct Case {
    EFI_IO_WIDTH width;
    UINTN count;
    std::vector<uint8_t> pci, io;  // bytes read from config 0x40 and from port 0x400
  };
  // With EfiIoWidthUint16 and count 2 the address steps by 2, giving bytes 0x40 to 0x43. The FIFO
  // width keeps the device address and steps the buffer, so 0x40 is read three times. The fill
  // width does the opposite, so its single byte ends up holding the last element read, from 0x40 +
  // 2.
  const Case cases[] = {
      {EfiIoWidthUint8, 3, {0x40, 0x41, 0x42}, {0x00, 0x01, 0x02}},
      {EfiIoWidthUint16, 2, {0x40, 0x41, 0x42, 0x43}, {0x00, 0x01, 0x02, 0x03}},
      {EfiIoWidthUint32, 1, {0x40, 0x41, 0x42, 0x43}, {0x00, 0x01, 0x02, 0x03}},
      {EfiIoWidthFifoUint8, 3, {0x40, 0x40, 0x40}, {0x00, 0x00, 0x00}},
      {EfiIoWidthFillUint8, 3, {0x42}, {0x02}},  // the last element stays
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.width));
    // Every byte starts as 0xEE, so a byte the call leaves unwritten makes the comparison fail.
    std::vector<uint8_t> buffer(c.pci.size(), 0xEE);
    EXPECT_EQ(Pci(false, c.width, base, c.count, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer, c.pci);
    buffer.assign(c.io.size(), 0xEE);
    EXPECT_EQ(Io(false, c.width, 0x400, c.count, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer, c.io);
  }
  // 64-bit configuration reads are two dwords; port I/O has none.
  uint64_t wide = 0;
  EXPECT_EQ(Pci(false, EfiIoWidthUint64, base, 1, &wide), EFI_SUCCESS);
  // Bytes 0x40 to 0x47, assembled little-endian.
  EXPECT_EQ(wide, 0x4746454443424140ULL);
  EXPECT_EQ(Io(false, EfiIoWidthUint64, 0x400, 1, &wide), EFI_INVALID_PARAMETER);
}

TEST_F(IoProtocolsTest, RefusedAccesses) {
  uint32_t value = 0;
  EXPECT_EQ(Pci(false, EfiIoWidthUint32, EFI_PCI_ADDRESS(0, 0x1F, 3, 0x41), 1, &value), EFI_UNSUPPORTED);
  // The high 32 bits hold the extended register 0xFFC. Two dwords from there end at 0x1003, past
  // the last configuration offset 0xFFF.
  EXPECT_EQ(Pci(false, EfiIoWidthUint32, EFI_PCI_ADDRESS(0, 0x1F, 3, 0) | 0xFFCull << 32, 2, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pci(false, EfiIoWidthMaximum, EFI_PCI_ADDRESS(0, 0x1F, 3, 0), 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pci(false, EfiIoWidthUint32, EFI_PCI_ADDRESS(0, 0x1F, 3, 0), 1, nullptr), EFI_INVALID_PARAMETER);
  // A word at port 0xFFFF would also need port 0x10000.
  EXPECT_EQ(Io(false, EfiIoWidthUint16, 0xFFFF, 1, &value), EFI_INVALID_PARAMETER);
  // The refused calls recorded no access on either object, so each was turned away before it
  // touched a device.
  EXPECT_TRUE(bridge_.Accesses().empty());
  EXPECT_TRUE(cpu_io_.Accesses().empty());
  // A function that is not there answers all ones.
  EXPECT_EQ(Pci(false, EfiIoWidthUint32, EFI_PCI_ADDRESS(0, 2, 0, 0), 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(IoProtocolsTest, WritesReachTheSameSpacesAsTheHardware) {
  uint32_t value = 0x12345678;
  EXPECT_EQ(Pci(true, EfiIoWidthUint32, EFI_PCI_ADDRESS(0, 0x1F, 3, 0x40), 1, &value), EFI_SUCCESS);
  EXPECT_EQ(pcie_.Find(0, 0x1F, 3)->Get(0x40, 4), 0x12345678u);
  // Only writable bits change.
  EXPECT_EQ(Pci(true, EfiIoWidthUint16, EFI_PCI_ADDRESS(0, 0x1F, 3, 0), 1, &value), EFI_SUCCESS);
  EXPECT_EQ(pcie_.Find(0, 0x1F, 3)->Get(0, 2), 0x8086u);

  std::vector<uint8_t> written;
  // Ports 0x600 and 0x601 get only a write handler, which records the low byte of each write in
  // order.
  platform_.MapIo(0x600, 2, nullptr, [&](uint16_t, uint8_t width, uint32_t v) { written.push_back(uint8_t(v)); });
  uint8_t bytes[2] = {0xA1, 0xB2};
  EXPECT_EQ(Io(true, EfiIoWidthUint8, 0x600, 2, bytes), EFI_SUCCESS);
  EXPECT_EQ(written, (std::vector<uint8_t>{0xA1, 0xB2}));
}

TEST_F(IoProtocolsTest, RemovedProtocolsAreGone) {
  const EFI_GUID root_bridge = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, cpu_io = EFI_CPU_IO_PROTOCOL_GUID;
  EXPECT_EQ(platform_.LocateProtocol(root_bridge), bridge_.Protocol());
  EXPECT_EQ(platform_.LocateProtocol(cpu_io), cpu_io_.Protocol());
  bridge_.Remove();
  cpu_io_.Remove();
  EXPECT_EQ(platform_.LocateProtocol(root_bridge), nullptr);
  EXPECT_EQ(platform_.LocateProtocol(cpu_io), nullptr);
}

}  // namespace
