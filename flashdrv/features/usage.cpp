// The utility's option list on the console, filtered by the platform's
// command filter and paged so that it fits a 25-line screen.
#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/features/command_filter.h"

namespace {

// Marks a line that the filter never governs: hidden whenever a filter exists.
constexpr INT8 kUngoverned = -127;

// Byte and Bit pick the filter bit that governs the line.
struct USAGE_LINE {
  INT8 Byte;
  INT8 Bit;
  const CHAR16 *Text;
  UINT32 Lines;  // console lines the text takes
};

// The table order is the display order, not the order of the filter bits. Two-line texts carry
// "\n\r" with their own indent.
constexpr USAGE_LINE kUsageLines[] = {
    {6, 0, u"-? , H            This flash utility help.", 1},
    {4, 0, u"-AB               Check battery life percent.", 1},
    {4, 1, u"-AC               Do not check ac plug in.", 1},
    {4, 2, u"-ACB              Check AC plug-in & battery percentage.", 1},
    {0, 0, u"-ALL              Flash all.", 1},
    {0, 1, u"-B                Flash PEI volume.", 1},
    {2, 0, u"-BIOS             Flash BIOS region.", 1},
    {0, kUngoverned, u"-C                Clear CMOS.", 1},
    {6, 7, u"-DC               Disable comparison in force flash process.", 1},
    {2, 3, u"-DESC             Flash DESC region.", 1},
    {0, kUngoverned, u"-DI               Disable ID display.", 1},
    {0, kUngoverned,
     u"-E:Offset(Hex),Size(Hex),Address(Hex)\n\r                          Update fix size from file offset to "
     u"physical address.",
     2},
    {3, 4, u"-ECBP             Flash EC with BIOS with percentage", 1},
    {3, 3, u"-ECB              Flash EC with BIOS", 1},
    {3, 2, u"-ECP              Flash EC with percentage", 1},
    {3, 1, u"-EC               Flash EC", 1},
    {0, 4, u"-FD               Flash DXE.", 1},
    {0, 5, u"-FE               Flash EC.", 1},
    {0, 6, u"-FL               Flash Logo.", 1},
    {0, 2, u"-FM               Flash CPU Microcode.", 1},
    {1, 0, u"-FN               Flash OEM NVS.", 1},
    {0, 7, u"-FP               Flash password.", 1},
    {1, 1, u"-FT:Type          Flash OEM special type.", 1},
    {0, 3, u"-FV               Flash Variable", 1},
    {6, 2, u"-G                Save current BIOS to file.", 1},
    {2, 1, u"-GbE              Flash GbE region.", 1},
    {4, 3, u"-MC               Skip all platform model check.", 1},
    {2, 2, u"-ME               Flash ME region.", 1},
    {7, 0, u"-N                Do not reboot after flash.", 1},
    {2, 4, u"-PDR              Flash Platform Data region.", 1},
    {6, 5, u"-PQ               Query ROM protection MAP in current ROM.", 1},
    {6, 6, u"-PR               Query region MAP in current ROM.", 1},
    {7, 1, u"-R                Reboot after flash.", 1},
    {0, kUngoverned,
     u"-RT:Times,Delay   When SMI error, retry how many times and\n\r                          delay how many "
     u"milliseconds between each retry.",
     2},
    {7, 2, u"-S                Shutdown after flash.", 1},
    {6, 3, u"-U                Show confirm message.", 1},
    {0, kUngoverned, u"-V                Verify file integrity.", 1},
    {0, kUngoverned, u"-VRT:Times        When verify error, retry how many times.", 1},
};
// The count is pinned, so adding or removing an option must update this assert.
static_assert(sizeof(kUsageLines) / sizeof(kUsageLines[0]) == 38);

// Busy-polls the console input until a key arrives; the key is discarded.
VOID WaitForKey() {
  // Without console input the pager does not pause.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = gST->ConIn;
  if (Input == nullptr) {
    return;
  }
  EFI_INPUT_KEY Key;
  // Any status other than EFI_NOT_READY ends the wait, a device error included.
  while (Input->ReadKeyStroke(Input, &Key) == EFI_NOT_READY) {
  }
}

}  // namespace

// With a null bitmap or zero length, all 38 lines are shown.
extern "C" VOID DisplayUsage(const UINT8 *Bitmap, UINT32 Length) {
  TraceEnter(u"DisplayUsage");
  const BOOLEAN Filtered = Bitmap != nullptr && Length != 0;
  // The counter starts at USAGE_FIRST_LINES rather than 0.
  UINT32 Lines = USAGE_FIRST_LINES;
  for (const USAGE_LINE &Usage : kUsageLines) {
    if (Filtered && !FilterBitSet(Bitmap, Length, Usage.Byte, Usage.Bit)) {
      continue;
    }
    Lines += Usage.Lines;
    // The entry's lines are added before this test, so a two-line entry that would cross the limit
    // triggers the prompt first. The count then restarts at this entry's own lines, because it is
    // printed on the new page.
    if (Lines >= USAGE_PAGE_LINES) {
      ConsolePrint(u"\r\n Press a key to continue");
      WaitForKey();
      Lines = Usage.Lines;
    }
    ConsolePrint(u"\r\n        %s", Usage.Text);
  }
  ConsolePrint(u"\r\n");
  TraceExit(u"DisplayUsage");
}
