// The virtual platform's own contracts that the drivers rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hal/hal.h"
#include "vplatform/platform.h"

namespace {

// kGuidA and kGuidB differ only in their final byte, so each check that tells them apart shows
// that whole GUIDs are compared.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// Each test gets a fresh vp::Platform. The three table pointers are initialised from platform_
// only because platform_ is declared before them; moving it below them would read an unconstructed
// object.
class PlatformTest : public ::testing::Test {
 protected:
  vp::Platform platform_;
  EFI_BOOT_SERVICES *bs_ = platform_.BootServices();
  EFI_RUNTIME_SERVICES *rt_ = platform_.RuntimeServices();
  EFI_SYSTEM_TABLE *st_ = platform_.SystemTable();
};

// ------------------------------------------------------------------- memory

TEST_F(PlatformTest, PagesHonourMaximumAddressAndType) {
  // For AllocateMaxAddress, max is the highest byte the allocation may touch, passed in through
  // the address argument. pages is the count, and status is the expected result.
  struct Case {
    EFI_ALLOCATE_TYPE how;
    EFI_PHYSICAL_ADDRESS max;
    UINTN pages;
    EFI_STATUS status;
  } cases[] = {
      {AllocateMaxAddress, 0xFFFFFF, 16, EFI_SUCCESS},      // below 16 MB
      {AllocateMaxAddress, 0xFFFFFFFF, 4096, EFI_SUCCESS},  // below 4 GB
      {AllocateMaxAddress, 0x101FFF, 2, EFI_SUCCESS},       // exactly the first two low pages
      {AllocateAnyPages, 0, 1, EFI_SUCCESS},
      {AllocateMaxAddress, 0xFFFFF, 1, EFI_NOT_FOUND},        // no page memory below 1 MB
      {AllocateMaxAddress, 0xFFFFFF, 0x1000, EFI_NOT_FOUND},  // more than the low arena holds
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << std::hex << c.max << " pages " << c.pages);
    // For AllocateMaxAddress, AllocatePages reads the limit from address and writes the chosen
    // base back into it, so address must start as c.max.
    EFI_PHYSICAL_ADDRESS address = c.max;
    ASSERT_EQ(bs_->AllocatePages(c.how, EfiRuntimeServicesData, c.pages, &address), c.status);
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    // The last byte of the range must not pass the limit. For 2 pages under 0x101FFF, base +
    // 0x2000 - 1 <= 0x101FFF, so the base can be at most 0x100000.
    if (c.how == AllocateMaxAddress) EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.max);
    if (c.how == AllocateAnyPages && vp::kPoolAboveFourGb) EXPECT_GE(address, vp::kFourGb);  // no limit: like pool
    // The lookup uses address + 1, an interior byte, so FindAllocation must find the allocation
    // that contains a pointer, not only one that starts at it.
    auto found = platform_.FindAllocation(vp::Phys(address + 1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, EfiRuntimeServicesData);
    // PagesInUse counts pages, not allocations. It is back to zero after each case because every
    // successful case frees what it took.
    EXPECT_EQ(platform_.PagesInUse(), c.pages);
    // Reading the very last byte shows the whole range is backed by host memory and filled with
    // kFreshFill rather than zeroed.
    EXPECT_EQ(vp::Phys(address)[c.pages * EFI_PAGE_SIZE - 1], vp::kFreshFill);  // memory is writable and unzeroed
    EXPECT_EQ(bs_->FreePages(address, c.pages), EFI_SUCCESS);
    EXPECT_EQ(platform_.PagesInUse(), 0u);
  }
}

TEST_F(PlatformTest, PoolAccountingAndFaults) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 0x1000000, &b), EFI_SUCCESS);
  // Pool lies above 4 GB, as on a machine with more memory than that,
  // wherever the host can address it.
  if (vp::kPoolAboveFourGb) {
    EXPECT_GE(reinterpret_cast<uintptr_t>(a), vp::kFourGb);
    EXPECT_GE(reinterpret_cast<uintptr_t>(b), vp::kFourGb);
  }
  EXPECT_EQ(static_cast<uint8_t *>(a)[99], vp::kFreshFill);  // not zeroed
  EXPECT_EQ(platform_.PoolBlocksInUse(), 2u);
  // Bytes in use are the exact requested sizes, 100 + 0x1000000, with no rounding to pages or
  // headers.
  EXPECT_EQ(platform_.PoolBytesInUse(), 100u + 0x1000000);

  // The overrun is not caught by the write itself. It is found when the block is freed: FreePool
  // still succeeds and counts it in PoolOverruns.
  static_cast<uint8_t *>(a)[100] = 0;  // one byte past the end
  EXPECT_EQ(bs_->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(platform_.PoolOverruns(), 1u);
  // Both this second free of a and the pointer 8 bytes inside b are refused and counted, which
  // gives 2. b stays allocated and is freed properly below.
  EXPECT_EQ(bs_->FreePool(a), EFI_INVALID_PARAMETER);  // double free
  EXPECT_EQ(bs_->FreePool(static_cast<uint8_t *>(b) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.InvalidFrees(), 2u);
  EXPECT_EQ(bs_->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(platform_.PoolBlocksInUse(), 0u);

  // With FailPoolAllocations(1, 1) the test expects the next allocation to succeed, the one after
  // to fail with EFI_OUT_OF_RESOURCES, and later ones to succeed again.
  platform_.FailPoolAllocations(1, 1);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &b), EFI_SUCCESS);
  bs_->FreePool(a);
  bs_->FreePool(b);
  EXPECT_EQ(platform_.PoolBlocksInUse(), 0u);
}

// ---------------------------------------------------------------- variables

TEST_F(PlatformTest, VariablesKeepDataAndAttributes) {
  // Both attribute bits are stored with the variable and must come back unchanged from
  // GetVariable.
  constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const char data[] = "Key=Value";
  ASSERT_EQ(rt_->SetVariable(u"Settings", &kGuidA, kNvBs, sizeof data, data), EFI_SUCCESS);
  ASSERT_EQ(rt_->SetVariable(u"Other", &kGuidB, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "x"), EFI_SUCCESS);

  char buffer[64];
  UINT32 attributes = 0;
  // 4 bytes is less than the 10 of "Key=Value" plus its terminator. GetVariable returns
  // EFI_BUFFER_TOO_SMALL and writes the needed size back.
  UINTN size = 4;
  EXPECT_EQ(rt_->GetVariable(u"Settings", &kGuidA, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof data);
  size = sizeof buffer;
  ASSERT_EQ(rt_->GetVariable(u"Settings", &kGuidA, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof data);
  EXPECT_STREQ(buffer, data);
  EXPECT_EQ(attributes, kNvBs);
  // The same name under another vendor GUID is a different variable, so lookups key on name and
  // GUID together.
  EXPECT_EQ(rt_->GetVariable(u"Settings", &kGuidB, nullptr, &size, buffer), EFI_NOT_FOUND);  // other vendor

  // Enumeration visits every variable once, then reports the end.
  CHAR16 name[32] = {0};
  // name and guid keep the previous result, which GetNextVariableName takes as its starting point.
  // Both start empty, so the first call returns the first variable.
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // GetNextVariableName overwrites size with the length of the name it returns, so it is reset
    // to the buffer size before every call.
    size = sizeof name;
    EFI_STATUS s = rt_->GetNextVariableName(&size, name, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    seen.push_back(name);
  }
  // Variables are enumerated in the order they were created.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Settings", u"Other"}));

  // A zero size with null data deletes the variable. Deleting it again reports EFI_NOT_FOUND.
  EXPECT_EQ(rt_->SetVariable(u"Settings", &kGuidA, kNvBs, 0, nullptr), EFI_SUCCESS);  // delete
  EXPECT_EQ(rt_->SetVariable(u"Settings", &kGuidA, kNvBs, 0, nullptr), EFI_NOT_FOUND);
  // The host-side accessor sees the same store: the deleted variable is gone and the other still
  // holds its one byte.
  EXPECT_FALSE(platform_.GetVariable(u"Settings", kGuidA));
  EXPECT_EQ(platform_.GetVariable(u"Other", kGuidB), std::vector<uint8_t>{'x'});
}

// ---------------------------------------------------------------- file system

class FileSystemTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so concurrent test processes get separate
    // volumes. It is removed first in case an earlier run left it behind.
    dir_ = std::filesystem::temp_directory_path() / ("vp-fs-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The directory becomes a volume handle. Opening its root through the simple file system
    // protocol counts as one open file for the rest of each test.
    EFI_HANDLE volume = platform_.AddVolume(dir_.string());
    const EFI_GUID sfs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    auto *sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(platform_.HandleProtocol(volume, sfs_guid));
    ASSERT_NE(sfs, nullptr);
    ASSERT_EQ(sfs->OpenVolume(sfs, &root_), EFI_SUCCESS);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the opened file or null and keeps the status in status_ for the caller to check.
  EFI_FILE_PROTOCOL *Open(const char16_t *name, UINT64 mode, UINT64 attributes = 0) {
    EFI_FILE_PROTOCOL *file = nullptr;
    status_ = root_->Open(root_, &file, name, mode, attributes);
    return file;
  }
  // ASSERT inside this void helper returns only from the helper, so a failed write does not stop
  // the calling test.
  static void Write(EFI_FILE_PROTOCOL *file, const std::string &text) {
    UINTN size = text.size();
    ASSERT_EQ(file->Write(file, &size, const_cast<char *>(text.data())), EFI_SUCCESS);
    EXPECT_EQ(size, text.size());
  }
  // Reads the file straight from the host directory, bypassing the platform, to check what
  // actually reached disk.
  std::string HostText(const char *name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  EFI_FILE_PROTOCOL *root_ = nullptr;
  EFI_STATUS status_ = EFI_SUCCESS;
};

constexpr UINT64 kRead = EFI_FILE_MODE_READ;
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
// Create mode includes read and write, because write without read is refused (see the last case of
// the next test).
constexpr UINT64 kCreate = kReadWrite | EFI_FILE_MODE_CREATE;

TEST_F(FileSystemTest, CreateWriteReopenAndAppend) {
  EFI_FILE_PROTOCOL *logs = Open(u"Logs", kCreate, EFI_FILE_DIRECTORY);
  ASSERT_EQ(status_, EFI_SUCCESS);
  EFI_FILE_PROTOCOL *file = nullptr;
  // A name starting with ".\\" opened from the Logs handle resolves relative to Logs, not to the
  // root.
  ASSERT_EQ(logs->Open(logs, &file, u".\\Run.Log", kCreate, 0), EFI_SUCCESS);  // relative to Logs
  Write(file, "hello");
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);

  // Absolute path, "..", and FAT's case-insensitive names.
  file = Open(u"\\logs\\..\\LOGS\\run.log", kReadWrite);
  ASSERT_EQ(status_, EFI_SUCCESS);
  const EFI_GUID info_guid = EFI_FILE_INFO_GUID;
  UINTN size = 0;
  // A zero size with a null buffer returns EFI_BUFFER_TOO_SMALL together with the needed size,
  // which then sizes the buffer.
  ASSERT_EQ(file->GetInfo(file, &info_guid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  ASSERT_EQ(file->GetInfo(file, &info_guid, &size, buffer.data()), EFI_SUCCESS);
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(buffer.data());
  // Size covers the structure plus its variable-length name, so it equals the size GetInfo
  // reported.
  EXPECT_EQ(info->Size, size);
  EXPECT_EQ(info->FileSize, 5u);
  EXPECT_EQ(info->Attribute & EFI_FILE_DIRECTORY, 0u);
  // The name keeps the case it was created with, although it was opened here as run.log.
  EXPECT_EQ(std::u16string(info->FileName), u"Run.Log");

  // UINT64_MAX moves the position to the end of the file, so the next write appends: 5 bytes plus
  // 6 gives position 11.
  ASSERT_EQ(file->SetPosition(file, UINT64_MAX), EFI_SUCCESS);
  Write(file, " world");
  UINT64 position = 0;
  EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 11u);
  // Position 6 skips "hello ". Read shrinks size to the 5 bytes actually read.
  ASSERT_EQ(file->SetPosition(file, 6), EFI_SUCCESS);
  char text[16] = {};
  size = sizeof text;
  ASSERT_EQ(file->Read(file, &size, text), EFI_SUCCESS);
  EXPECT_EQ(std::string(text, size), "world");
  EXPECT_EQ(platform_.OpenFiles(), 3u);  // root, Logs, the file
  file->Close(file);
  logs->Close(logs);
  EXPECT_EQ(HostText("Logs/Run.Log"), "hello world");

  // A read-only handle refuses writes and a failed write leaves the file alone.
  file = Open(u"Logs\\Run.Log", kRead);
  size = 1;
  EXPECT_EQ(file->Write(file, &size, text), EFI_ACCESS_DENIED);
  file->Close(file);
  file = Open(u"Logs\\Run.Log", kReadWrite);
  // The next write fails with EFI_DEVICE_ERROR. The Delete that follows still succeeds on the same
  // handle.
  platform_.FailFileWrites(1);
  size = 1;
  EXPECT_EQ(file->Write(file, &size, text), EFI_DEVICE_ERROR);
  EXPECT_EQ(file->Delete(file), EFI_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Logs/Run.Log"));
  root_->Close(root_);
  // Delete also closed the file's handle, since only the root was closed after it and the count is
  // zero.
  EXPECT_EQ(platform_.OpenFiles(), 0u);
}

// Each case must fail without creating anything. A backslash ".." at the root finds nothing, while
// a forward slash is refused as a parameter.
TEST_F(FileSystemTest, NamesOutsideTheVolumeOrMissingAreRefused) {
  struct Case {
    const char16_t *name;
    UINT64 mode;
    EFI_STATUS status;
  } cases[] = {
      {u"missing.txt", kRead, EFI_NOT_FOUND},
      {u"missing\\new.txt", kCreate, EFI_NOT_FOUND},  // no such directory
      {u"..\\outside.txt", kCreate, EFI_NOT_FOUND},
      {u"../outside.txt", kCreate, EFI_INVALID_PARAMETER},
      {u"a.txt", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // The case index is the pointer difference from the start of the table.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Open(c.name, c.mode), nullptr);
    EXPECT_EQ(status_, c.status);
  }
  // Checked on the host: no file appeared beside the volume directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "outside.txt"));
  // Only the root handle remains open; no failed Open leaked a handle.
  EXPECT_EQ(platform_.OpenFiles(), 1u);
}

// ------------------------------------------------------------ console, keys

TEST_F(PlatformTest, ConsoleCapturesTextAndAttributes) {
  auto *out = st_->ConOut;
  out->OutputString(out, u"Warning\r\n");
  // 0x4F is accepted and 0x80 is refused with EFI_UNSUPPORTED, leaving 0x4F current until 0x0F is
  // set.
  EXPECT_EQ(out->SetAttribute(out, 0x4F), EFI_SUCCESS);
  out->OutputString(out, u"BANNER");
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);  // not an attribute
  EXPECT_EQ(out->SetAttribute(out, 0x0F), EFI_SUCCESS);

  EXPECT_EQ(platform_.ConsoleText(), u"Warning\r\nBANNER");
  EXPECT_EQ(platform_.ConsoleAttribute(), 0x0Fu);
  // "\r\n" puts the cursor at row 1, column 0, and "BANNER" then moves it to column 6.
  EXPECT_EQ(out->Mode->CursorColumn, 6);
  EXPECT_EQ(out->Mode->CursorRow, 1);
  std::vector<std::pair<vp::ConsoleEvent::Kind, uintptr_t>> kinds;
  // Text events carry value 0 and attribute events carry the attribute. The refused 0x80 leaves no
  // event.
  for (auto &e : platform_.ConsoleEvents()) kinds.emplace_back(e.kind, e.value);
  EXPECT_EQ(kinds, (decltype(kinds){{vp::ConsoleEvent::kText, 0},
                                    {vp::ConsoleEvent::kAttribute, 0x4F},
                                    {vp::ConsoleEvent::kText, 0},
                                    {vp::ConsoleEvent::kAttribute, 0x0F}}));
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_SUCCESS);
  // Packs both values into one number: 80 columns and 25 rows give 8025.
  EXPECT_EQ(columns * 100 + rows, 8025u);

  // RemoveConsole clears both console pointers in the system table.
  platform_.RemoveConsole();
  EXPECT_EQ(st_->ConOut, nullptr);
  EXPECT_EQ(st_->ConIn, nullptr);
}

TEST_F(PlatformTest, KeysComeFromTheScript) {
  auto *in = st_->ConIn;
  EFI_INPUT_KEY key{};
  // With an empty queue, both reading and checking the wait event report EFI_NOT_READY.
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EXPECT_EQ(bs_->CheckEvent(in->WaitForKey), EFI_NOT_READY);
  platform_.PushKey(u'y');
  // A key with no character and only a scan code.
  platform_.PushKey(0, 0x17);  // Escape
  EXPECT_EQ(bs_->CheckEvent(in->WaitForKey), EFI_SUCCESS);
  // Keys come out in the order they were pushed.
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(platform_.PendingKeys(), 0u);
}

// ------------------------------------------------------- clock and tables

TEST_F(PlatformTest, StallAdvancesTheVirtualClockAndWallTime) {
  // One second before the year ends, so the stalls below roll the date over.
  platform_.SetTime(EFI_TIME{2025, 12, 31, 23, 59, 59, 0, 0, 2047, 0, 0});
  uint64_t start = platform_.NowNs();
  // Three stalls of 500000 µs advance the virtual clock by 1.5 s, that is 1500000000 ns, without
  // real waiting.
  for (int i = 0; i < 3; ++i) bs_->Stall(500000);
  EXPECT_EQ(platform_.NowNs() - start, 1500000000u);
  ASSERT_EQ(platform_.Stalls().size(), 3u);
  EXPECT_EQ(platform_.Stalls()[2].microseconds, 500000u);
  // Each stall is logged with the time it began: the third starts after two, at 1 s.
  EXPECT_EQ(platform_.Stalls()[2].at_ns - start, 1000000000u);
  EFI_TIME now{};
  ASSERT_EQ(rt_->GetTime(&now, nullptr), EFI_SUCCESS);
  // 23:59:59 plus 1.5 s gives 00:00:00.5 on the first day of the next year.
  EXPECT_EQ(now.Year, 2026);
  EXPECT_EQ(now.Month * 100 + now.Day, 101);
  // The sum is zero only when hour, minute and second are all zero.
  EXPECT_EQ(now.Hour + now.Minute + now.Second, 0);
  EXPECT_EQ(now.Nanosecond, 500000000u);
}

TEST_F(PlatformTest, ConfigurationTableAddReplaceRemove) {
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(bs_->InstallConfigurationTable(&kGuidA, &a), EFI_SUCCESS);
  EXPECT_EQ(bs_->InstallConfigurationTable(&kGuidB, &b), EFI_SUCCESS);
  // Installing for a GUID already present replaces its pointer in place: the count stays 2 and the
  // entry keeps index 0.
  EXPECT_EQ(bs_->InstallConfigurationTable(&kGuidA, &c), EFI_SUCCESS);  // replaces
  ASSERT_EQ(st_->NumberOfTableEntries, 2u);
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, &c);
  // A null table removes the entry, and removing it again reports EFI_NOT_FOUND. The remaining
  // entry moves down to index 0.
  EXPECT_EQ(bs_->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs_->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, &b);
  EXPECT_EQ(platform_.FindConfigurationTable(kGuidB), &b);

  // The system table's CRC follows the change.
  EFI_SYSTEM_TABLE copy = *st_;
  // The header CRC is computed with its own field zeroed, so the copy zeroes it before
  // recomputing.
  copy.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  ASSERT_EQ(bs_->CalculateCrc32(&copy, sizeof copy, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, st_->Hdr.CRC32);
  char check[] = "123456789";
  bs_->CalculateCrc32(check, 9, &crc);
  // CRC-32's standard check value for the nine digits, which shows the usual CRC-32 is used.
  EXPECT_EQ(crc, 0xCBF43926u);
}

TEST_F(PlatformTest, ProtocolDatabase) {
  int first = 1, second = 2;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  // A null handle asks for a new one. Installing the same GUID again on h1 is refused.
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(bs_->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &second), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
  void *found = nullptr;
  // With several handles carrying the GUID, LocateProtocol returns h1's interface, the first
  // installed.
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(bs_->HandleProtocol(h2, &kGuidB, &found), EFI_UNSUPPORTED);

  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // The handles come back in installation order, in a pool buffer the caller owns.
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &handles), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(handles, handles + count), (std::vector<EFI_HANDLE>{h1, h2}));
  EXPECT_EQ(platform_.PoolBlocksInUse(), 1u);  // the caller frees the buffer
  bs_->FreePool(handles);

  // Uninstalling requires the interface pointer to match the one installed.
  EXPECT_EQ(bs_->UninstallProtocolInterface(h1, &kGuidA, &second), EFI_NOT_FOUND);  // other interface
  EXPECT_EQ(bs_->UninstallProtocolInterface(h1, &kGuidA, &first), EFI_SUCCESS);
  // Once h1's interface is gone, LocateProtocol finds h2's.
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &second);
}

// g_notified counts notifications per context id. The contexts point into ids, which is static, so
// they stay valid while the events exist.
int g_notified[3];
void EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++g_notified[*static_cast<int *>(context)]; }

TEST_F(PlatformTest, EventGroupsNotifyEveryMember) {
  static int ids[] = {0, 1, 2};
  memset(g_notified, 0, sizeof g_notified);
  const EFI_GUID exit_group = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  EFI_EVENT e[3];
  // Two members of group kGuidA at different TPLs, plus an exit-boot-services event created
  // without a group GUID.
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, &ids[0], &kGuidA, &e[0]), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &ids[1], &kGuidA, &e[1]), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, CountNotify, &ids[2], &e[2]), EFI_SUCCESS);
  // 5 is not a TPL the platform accepts. The refused call must leave e[0] as it was, since the
  // loop below closes it.
  EXPECT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, 5, CountNotify, &ids[0], &kGuidA, &e[0]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.OpenEvents(), 3u);

  // Signalling one member of kGuidA notifies both members once each. The exit group then reaches
  // the EVT_SIGNAL_EXIT_BOOT_SERVICES event, giving 1 for each id.
  EXPECT_EQ(bs_->SignalEvent(e[1]), EFI_SUCCESS);
  platform_.SignalEventGroup(exit_group);
  EXPECT_EQ(std::vector<int>(g_notified, g_notified + 3), (std::vector<int>{1, 1, 1}));

  for (EFI_EVENT event : e) EXPECT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  // A closed event is no longer known, so closing it again is refused.
  EXPECT_EQ(bs_->CloseEvent(e[0]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.OpenEvents(), 0u);
}

// ------------------------------------------------------------------- loader

constexpr EFI_GUID kTestModuleGuid = {0x5EAF00D5, 0x1234, 0x4321, {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17}};
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// The mode variable is set under the module's GUID before Load, because the entry reads it with
// GetVariable. Each call gets a new image handle.
std::unique_ptr<vp::LoadedDriver> LoadTestModule(vp::Platform &platform, uint8_t mode = 0) {
  platform.SetVariable(u"TestModuleMode", kTestModuleGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {mode});
  return platform.Load(vp::ModulePath("vp_test_module.so"), "TestModuleEntry", platform.NewHandle());
}

TEST_F(PlatformTest, EveryLoadStartsFromLoadTimeState) {
  auto first = LoadTestModule(platform_);
  auto second = LoadTestModule(platform_);
  for (auto *d : {first.get(), second.get()}) {
    EXPECT_EQ(d->EntryStatus(), EFI_SUCCESS);
    // Each load has its own copy of the module's globals, so each counter is 1 rather than 2.
    EXPECT_EQ(*d->Var<UINT32>("gEntryCalls"), 1u);
    EXPECT_EQ(d->LoadedImage()->SystemTable, st_);
    EXPECT_NE(d->LoadedImage()->DeviceHandle, nullptr);
    EXPECT_NE(platform_.HandleProtocol(d->ImageHandle(), kTestModuleGuid), nullptr);
  }
  // Separate counter addresses and image bases show that the two loads share no memory.
  EXPECT_NE(first->Var<UINT32>("gEntryCalls"), second->Var<UINT32>("gEntryCalls"));
  EXPECT_NE(first->LoadedImage()->ImageBase, second->LoadedImage()->ImageBase);

  // Unload runs the driver's handler once and takes the image off its handle.
  EXPECT_EQ(first->Unload(), EFI_SUCCESS);
  EXPECT_EQ(first->Unload(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(*first->Var<UINT32>("gUnloadCalls"), 1u);
  EXPECT_EQ(platform_.HandleProtocol(first->ImageHandle(), kLoadedImageGuid), nullptr);
  // Only the second module's handle still carries the test protocol, since the first module's
  // unload handler uninstalled it.
  EXPECT_EQ(platform_.HandlesWith(kTestModuleGuid), std::vector<EFI_HANDLE>{second->ImageHandle()});

  // Closing a module that is still installed leaves nothing pointing into it.
  second.reset();
  EXPECT_EQ(platform_.LocateProtocol(kTestModuleGuid), nullptr);
}

TEST_F(PlatformTest, FailingOrDeadLoopingEntryUnloadsTheImage) {
  struct Case {
    uint8_t mode;
    EFI_STATUS status;
    bool dead_looped;
  } cases[] = {{1, EFI_ABORTED, true}, {2, EFI_LOAD_ERROR, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.mode));
    auto driver = LoadTestModule(platform_, c.mode);
    EXPECT_EQ(driver->EntryStatus(), c.status);
    EXPECT_EQ(driver->DeadLooped(), c.dead_looped);
    // In both cases the loaded-image protocol is gone from the handle, so Unload is refused.
    EXPECT_EQ(platform_.HandleProtocol(driver->ImageHandle(), kLoadedImageGuid), nullptr);
    EXPECT_EQ(driver->Unload(), EFI_INVALID_PARAMETER);
  }
}

TEST_F(PlatformTest, FacadeReachesDevicesAndRunsEnd) {
  auto driver = LoadTestModule(platform_);
  std::vector<uint32_t> written;
  // The read handler returns 0x12345600 + port, cut to the access width: an 8-bit read of 0x71
  // gives 0x71. Writes are recorded in written.
  platform_.MapIo(
      0x70, 2, [](uint16_t port, uint8_t) { return 0x12345600u + port; },
      [&](uint16_t, uint8_t, uint32_t value) { written.push_back(value); });
  EXPECT_EQ(DRV(*driver, IoRead8)(0x71), 0x71);
  DRV(*driver, IoWrite16)(0x70, 0xBEEF);
  EXPECT_EQ(written, std::vector<uint32_t>{0xBEEF});
  // An unmapped port reads all ones at its width and is logged in UnclaimedIo. Unmapped MMIO reads
  // 0xFFFFFFFF.
  EXPECT_EQ(DRV(*driver, IoRead16)(0x80), 0xFFFF);  // nothing answers
  ASSERT_EQ(platform_.UnclaimedIo().size(), 1u);
  EXPECT_EQ(platform_.UnclaimedIo()[0].port, 0x80);
  EXPECT_EQ(DRV(*driver, MmioRead32)(0xFED00000), 0xFFFFFFFFu);

  // The time-stamp counter moves on its own, so a busy wait ends.
  uint64_t t0 = DRV(*driver, HalReadTsc)();
  EXPECT_GT(DRV(*driver, HalReadTsc)(), t0);

  // A reset ends the run; a poll for a key that never comes does too.
  EXPECT_FALSE(driver->Run([&] { rt_->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }));
  EXPECT_TRUE(driver->DeadLooped());
  ASSERT_EQ(platform_.Resets().size(), 1u);
  EXPECT_EQ(platform_.Resets()[0].type, EfiResetCold);
  EFI_INPUT_KEY key;
  // The poll never gets a key. Run ends it, returns false and marks the driver as Hung.
  EXPECT_FALSE(driver->Run([&] {
    while (st_->ConIn->ReadKeyStroke(st_->ConIn, &key) == EFI_NOT_READY) {
    }
  }));
  EXPECT_TRUE(driver->Hung());
  // A body that returns normally makes Run return true.
  EXPECT_TRUE(driver->Run([] {}));
  // Called directly, outside any Run, HalDeadLoop throws instead of looping, so the test can
  // observe it.
  EXPECT_THROW(DRV(*driver, HalDeadLoop)(), std::runtime_error);  // no run to end
}

}  // namespace
