// The debug log on a volume of the virtual platform: opening, appending,
// flushing, level filter, trace lines and the console messages of failures.
#include <gtest/gtest.h>

#include <string>

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "tests/support/driver_output.h"
#include "tests/support/flashdrv_fixture.h"
#include "tests/support/leak_guard.h"
#include "tests/support/log_volume.h"
#include "vplatform/platform.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = platform_.Load(vp::ModulePath("flashdrv_host.so"), "FlashDriverEntry");
    // The load reports that this platform has no ACPI tables; the tests look at what follows.
    platform_.ClearConsole();
  }
  // The driver is unloaded as the shell would; it leaves nothing behind.
  void TearDown() override {
    // Unload is attempted only while the driver's image still carries its component name protocol,
    // so a driver already unloaded is not unloaded again.
    if (platform_.HandleProtocol(driver_->ImageHandle(), test::kComponentNameGuid) != nullptr) {
      EXPECT_EQ(driver_->Unload(), EFI_SUCCESS);
    }
    // This runs after the unload, so the driver's resources are already given back when usage is
    // compared with the snapshot taken before the driver loaded.
    start_.ExpectBack(platform_);
  }

  vp::LoadedDriver &D() { return *driver_; }
  std::string Log() { return volume_.Read(); }
  void SetDirectory(const std::u16string &directory) {
    // Copies the string with its terminator into the driver's LogDirectory buffer, then sets the
    // file name again.
    std::copy(directory.begin(), directory.end() + 1, D().Var<CHAR16>("LogDirectory"));
    DRV(D(), LogSetPath)(u"TarvenFlash.Log", TRUE);
  }

  vp::Platform platform_;
  // Initialized after platform_ and before SetUp loads the driver, so the snapshot excludes
  // everything the driver takes.
  const test::PlatformUsage start_ = test::PlatformUsage::Of(platform_);
  test::LogVolume volume_{platform_};
  std::unique_ptr<vp::LoadedDriver> driver_;
};

// Counts the flushes of the log file, passing them on.
int flushes = 0;
// CountingFlush has no context argument, so the count and the flush it forwards to live at
// namespace scope. platform_flush must be set before the hook is installed.
EFI_FILE_FLUSH platform_flush = nullptr;
EFI_STATUS EFIAPI CountingFlush(EFI_FILE_PROTOCOL *file) {
  flushes++;
  return platform_flush(file);
}

TEST_F(LogTest, AppendsToTheExistingFileAndFlushesEveryMessage) {
  // The messages land after this text, so opening the log appends to it rather than truncating it.
  volume_.Write("TarvenFlashDriver.Log", "earlier run\r\n");
  ASSERT_TRUE(volume_.OpenLog(D(), 4));
  EFI_FILE_PROTOCOL *file = *D().Var<EFI_FILE_PROTOCOL *>("LogFile");
  platform_flush = file->Flush;
  file->Flush = CountingFlush;
  flushes = 0;
  auto *log = DRV_OUTPUT(D(), LogPrint);

  // A line feed is written as CR LF and %r prints the status name. The second message has no line
  // feed, so none is added. Each message costs one flush.
  log(2, u"first %d %r\n", 1u, EFI_NOT_FOUND);
  EXPECT_EQ(Log(), "earlier run\r\nfirst 1 Not Found\r\n");
  log(4, u"%s", u"second");
  EXPECT_EQ(Log(), "earlier run\r\nfirst 1 Not Found\r\nsecond");
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(platform_.ConsoleText(), u"");
  // Puts the file's own Flush back so the hook does not outlive the test.
  file->Flush = platform_flush;
}

TEST_F(LogTest, LevelFilter) {
  ASSERT_TRUE(volume_.OpenLog(D(), 2));
  auto *log = DRV_OUTPUT(D(), LogPrint);
  // At log level 2 the level 4 and level 3 messages are dropped and the level 2 and level 0 ones
  // are kept.
  log(4, u"detail\n");
  log(3, u"level 3\n");
  log(2, u"trace\n");
  log(0, u"always\n");
  EXPECT_EQ(Log(), "trace\r\nalways\r\n");
}

TEST_F(LogTest, NothingIsWrittenBeforeOpenOrAfterDisable) {
  auto *log = DRV_OUTPUT(D(), LogPrint);
  // This message is dropped, not held back: the log is still empty once it is opened.
  log(0, u"too early\n");
  ASSERT_TRUE(volume_.OpenLog(D(), 4));
  EXPECT_EQ(Log(), "");
  log(0, u"kept\n");

  EXPECT_TRUE(DRV(D(), LogOpen)(FALSE));
  log(0, u"after disable\n");
  EXPECT_EQ(Log(), "kept\r\n");
}

TEST_F(LogTest, TraceLines) {
  // Only the time of day shows. The enter line carries [09:05:01] and a trailing blank; the exit
  // line carries neither.
  platform_.SetTime({2024, 3, 7, 9, 5, 1, 0, 0, 0, 0, 0});
  ASSERT_TRUE(volume_.OpenLog(D(), 2));
  DRV(D(), TraceEnter)(u"FlashROM");
  DRV(D(), TraceExit)(u"FlashROM (Exit by user)");
  EXPECT_EQ(Log(), "===> FlashROM [09:05:01] \r\n<=== FlashROM (Exit by user)\r\n");

  // At level 1 trace lines are no longer written, so they are level 2 messages.
  DRV(D(), LogSetLevel)(1);
  DRV(D(), TraceEnter)(u"Hidden");
  EXPECT_EQ(Log(), "===> FlashROM [09:05:01] \r\n<=== FlashROM (Exit by user)\r\n");
}

TEST_F(LogTest, LostMessageWhenTheBufferCannotBeAllocated) {
  ASSERT_TRUE(volume_.OpenLog(D(), 4));
  const size_t blocks = platform_.PoolBlocksInUse();
  // Only the next allocation fails, which costs the first message. The buffer allocated for the
  // second message is kept, hence one block more.
  platform_.FailPoolAllocations(1);
  DRV_OUTPUT(D(), LogPrint)(0, u"lost\n");
  DRV_OUTPUT(D(), LogPrint)(0, u"written\n");
  DRV_OUTPUT(D(), LogPrint)(0, u"again\n");
  EXPECT_EQ(Log(), "written\r\nagain\r\n");
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks + 1);  // one buffer kept for the driver's life
}

TEST_F(LogTest, ReopenWritesThroughTheNewHandleAndReleasesTheOldOne) {
  ASSERT_TRUE(volume_.OpenLog(D(), 4));
  DRV_OUTPUT(D(), LogPrint)(0, u"one\n");
  const size_t open_files = platform_.OpenFiles();
  ASSERT_TRUE(DRV(D(), LogOpen)(TRUE));
  DRV_OUTPUT(D(), LogPrint)(0, u"two\n");
  EXPECT_EQ(Log(), "one\r\ntwo\r\n");
  // An unchanged open-file count means the old handle was closed after the reopen.
  EXPECT_EQ(platform_.OpenFiles(), open_files);
}

TEST_F(LogTest, FailedReopenKeepsTheOpenLog) {
  ASSERT_TRUE(volume_.OpenLog(D(), 4));
  const size_t open_files = platform_.OpenFiles();
  SetDirectory(u"\\missing\\");
  // The directory does not exist on the volume, so the reopen fails without a console message and
  // the earlier handle keeps receiving messages.
  EXPECT_FALSE(DRV(D(), LogOpen)(TRUE));
  EXPECT_EQ(platform_.OpenFiles(), open_files);  // the volume root of the failed try is closed
  DRV_OUTPUT(D(), LogPrint)(0, u"still logging\n");
  EXPECT_EQ(Log(), "still logging\r\n");
  EXPECT_EQ(platform_.ConsoleText(), u"");
}

TEST_F(LogTest, OpenWithoutCallerImageFailsQuietly) {
  // Without a caller image the open fails with no console message and no file is opened, so the
  // later message goes nowhere.
  DRV(D(), LogSetPath)(u"TarvenFlash.Log", TRUE);
  EXPECT_FALSE(DRV(D(), LogOpen)(TRUE));
  EXPECT_EQ(platform_.ConsoleText(), u"");
  DRV_OUTPUT(D(), LogPrint)(0, u"nowhere\n");
  EXPECT_EQ(platform_.OpenFiles(), 0u);
}

TEST_F(LogTest, OpenFailuresAreReportedOnTheConsole) {
  // The driver's own image has no device, so it offers no file system.
  *D().Var<EFI_HANDLE>("LogImageHandle") = D().ImageHandle();
  DRV(D(), LogSetPath)(u"TarvenFlash.Log", TRUE);
  EXPECT_FALSE(DRV(D(), LogOpen)(TRUE));
  EXPECT_EQ(platform_.ConsoleText().rfind(u"Error: HandleProtocol LoadedImage - ", 0), 0u);
  EXPECT_EQ(platform_.ConsoleText().find(u"Success"), std::u16string::npos);

  platform_.ClearConsole();
  const size_t blocks = platform_.PoolBlocksInUse();
  // Only the next allocation fails. The open then leaves no file and no pool block behind, and its
  // message ends in CR CR LF because the format's own line feed becomes CR LF.
  platform_.FailPoolAllocations(1);
  *D().Var<EFI_HANDLE>("LogImageHandle") = volume_.ImageHandle();
  EXPECT_FALSE(DRV(D(), LogOpen)(TRUE));
  EXPECT_EQ(platform_.ConsoleText(), u"Error: Allocate memory failed - Out of Resources\r\r\n");
  EXPECT_EQ(platform_.OpenFiles(), 0u);
  EXPECT_EQ(platform_.PoolBlocksInUse(), blocks);
  DRV_OUTPUT(D(), LogPrint)(0, u"nowhere\n");
  EXPECT_EQ(Log(), "");
}

}  // namespace
