// The power check before a flash and its warning banners.
#include "flashdrv/features/power_check.h"

#include "flashdrv/core/driver.h"
#include "flashdrv/core/output.h"
#include "flashdrv/smi/vorta.h"

namespace {

// The banners rely on an 80-column console: a blank line of 80 spaces, then
// lines of exactly 80 characters framed by '#', which the console wraps one
// below the other. A line holding the "%3d%%" placeholder is one character
// longer in the template; formatted it is 80 again.
constexpr UINTN kConsoleColumns = 80;
// Formatted, "%3d%%" becomes four characters (three digits and '%') from five. This is why a
// template line holding it is 81 wide.
constexpr CHAR16 kPlaceholder[] = u"%3d%%";

// The line is laid out as '#', Before fill, Text, After fill, '#'.
struct BANNER_LINE {
  UINT8 Before;  // Fill characters between the left '#' and Text
  const CHAR16 *Text;
  UINT8 After;  // Fill characters between Text and the right '#'
  CHAR16 Fill;
};

// 2 + 78 = 80 columns. Rule() fills them with '=' and Blank() with spaces.
constexpr BANNER_LINE Rule() { return {78, u"", 0, u'='}; }
constexpr BANNER_LINE Blank() { return {78, u"", 0, u' '}; }

// A compile-time length for CHAR16 text, needed because the widths are checked in static_assert.
constexpr UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// A plain substring search, used only to allow the placeholder line one extra column.
constexpr bool HasPlaceholder(const CHAR16 *Text) {
  const UINTN Length = TextLength(Text);
  const UINTN PlaceholderLength = TextLength(kPlaceholder);
  for (UINTN Start = 0; Start + PlaceholderLength <= Length; Start++) {
    bool Same = true;
    for (UINTN Index = 0; Index < PlaceholderLength; Index++) {
      Same = Same && Text[Start + Index] == kPlaceholder[Index];
    }
    if (Same) {
      return true;
    }
  }
  return false;
}

// For example, {36, u" ERROR ", 35} gives 2 + 36 + 7 + 35 = 80.
constexpr UINTN LineWidth(const BANNER_LINE &Line) { return 2 + Line.Before + TextLength(Line.Text) + Line.After; }

template <UINTN Lines>
constexpr bool LinesFitConsole(const BANNER_LINE (&Body)[Lines]) {
  for (const BANNER_LINE &Line : Body) {
    // For example, the "and DC capacity should over %3d%% during flash BIOS" line has 51
    // characters: 2 + 16 + 51 + 12 = 81 = 80 + 1.
    if (LineWidth(Line) != kConsoleColumns + (HasPlaceholder(Line.Text) ? 1 : 0)) {
      return false;
    }
  }
  return true;
}

template <UINTN Lines>
constexpr UINTN BannerLength(const BANNER_LINE (&Body)[Lines]) {
  // The count starts at 80 for the leading line of spaces that BuildBanner writes.
  UINTN Length = kConsoleColumns;
  for (const BANNER_LINE &Line : Body) {
    Length += LineWidth(Line);
  }
  return Length;
}

template <UINTN Length>
struct BANNER {
  // The extra element holds the terminator written at Banner.Text[At].
  CHAR16 Text[Length + 1];
};

template <UINTN Length, UINTN Lines>
constexpr BANNER<Length> BuildBanner(const BANNER_LINE (&Body)[Lines]) {
  // Value-initialised so that the whole build can run at compile time.
  BANNER<Length> Banner{};
  UINTN At = 0;
  for (UINTN Column = 0; Column < kConsoleColumns; Column++) {
    Banner.Text[At++] = u' ';
  }
  for (const BANNER_LINE &Line : Body) {
    Banner.Text[At++] = u'#';
    for (UINTN Index = 0; Index < Line.Before; Index++) {
      Banner.Text[At++] = Line.Fill;
    }
    for (const CHAR16 *Char = Line.Text; *Char != 0; Char++) {
      Banner.Text[At++] = *Char;
    }
    for (UINTN Index = 0; Index < Line.After; Index++) {
      Banner.Text[At++] = Line.Fill;
    }
    Banner.Text[At++] = u'#';
  }
  Banner.Text[At] = 0;
  return Banner;
}

// A line of the wrong width fails compilation. The array size comes from BannerLength, so
// BuildBanner always fills it exactly.
#define DEFINE_BANNER(Name, ...)                                           \
  constexpr BANNER_LINE Name##Lines[] = {__VA_ARGS__};                     \
  static_assert(LinesFitConsole(Name##Lines), #Name " is not 80 columns"); \
  constexpr auto Name = BuildBanner<BannerLength(Name##Lines)>(Name##Lines)

DEFINE_BANNER(kErrorBanner,                //
              {36, u" ERROR ", 35, u'='},  //
              Blank(),                     //
              {25, u"System must plug-in AC cord", 26, u' '},
              {16, u"and DC capacity should over %3d%% during flash BIOS", 12, u' '},  //
              Blank(),                                                                 //
              Rule());

DEFINE_BANNER(kNoAcBanner,  //
              Rule(),       //
              {27, u"Warning: No AC Connected", 27, u' '},
              {1, u"This process requires AC power to avoid an accidental power-off during an", 4, u' '},
              {1, u"update.", 70, u' '},  //
              Rule());

DEFINE_BANNER(kNoBatteryBanner,  //
              Rule(),            //
              {24, u"Warning: No Battery Connected", 25, u' '},
              {1, u"This process requires a charged battery to avoid an accidental power-off", 5, u' '},
              {1, u"during an update.", 60, u' '},  //
              Rule());

DEFINE_BANNER(kBatteryLowBanner,  //
              Rule(),             //
              {27, u"Warning: Battery Too Low", 27, u' '},
              {1, u"This process requires a %3d%% full battery to avoid an accidental power-off", 3, u' '},
              {1, u"during an update.", 60, u' '},  //
              Rule());

DEFINE_BANNER(kNoAcOrBatteryLowBanner,  //
              Rule(),                   //
              {17, u"Warning: No AC Connected or Battery Too Low", 18, u' '},
              {1, u"This process requires AC power and a %3d%% full battery to avoid accidental", 3, u' '},
              {1, u"power-off during update.", 53, u' '},  //
              Rule());

// Pins the totals: the error banner is 80 + 5 × 80 + 81 = 561, and the no-AC banner is 80 + 5 × 80
// = 480.
static_assert(sizeof(kErrorBanner.Text) / sizeof(CHAR16) == 561 + 1);
static_assert(sizeof(kNoAcBanner.Text) / sizeof(CHAR16) == 480 + 1);
static_assert(sizeof(kNoBatteryBanner.Text) / sizeof(CHAR16) == 480 + 1);
static_assert(sizeof(kBatteryLowBanner.Text) / sizeof(CHAR16) == 481 + 1);
static_assert(sizeof(kNoAcOrBatteryLowBanner.Text) / sizeof(CHAR16) == 481 + 1);

// Failure flags; NoBattery and BatteryLow exclude each other.
enum : UINT8 {
  kNoAc = 1,
  kNoBattery = 2,
  kBatteryLow = 4,
};

// Returns nullptr for no failure and for any combination not listed; kNoBattery | kBatteryLow
// cannot arise. Both AC-plus-battery cases share one banner.
const CHAR16 *WarningBanner(UINT8 Failures) {
  switch (Failures) {
    case kNoAc:
      return kNoAcBanner.Text;
    case kNoBattery:
      return kNoBatteryBanner.Text;
    case kBatteryLow:
      return kBatteryLowBanner.Text;
    case kNoAc | kNoBattery:
    case kNoAc | kBatteryLow:
      return kNoAcOrBatteryLowBanner.Text;
    default:
      return nullptr;
  }
}

// Does nothing when there is no system table or console output.
VOID SetConsoleAttribute(UINTN Attribute) {
  if (gST != nullptr && gST->ConOut != nullptr) {
    gST->ConOut->SetAttribute(gST->ConOut, Attribute);
  }
}

// The red attribute is set before printing and the normal one restored after it, so the text that
// follows is not red.
VOID ShowBanner(const CHAR16 *Banner, UINT8 Bound) {
  SetConsoleAttribute(POWER_BANNER_ATTRIBUTE);
  // Every banner holds at most one %3d, the battery bound.
  output_abi::ConsolePrintLong(Banner, (UINT32)Bound);
  SetConsoleAttribute(POWER_NORMAL_ATTRIBUTE);
  ConsolePrint(u"\r\n");
}

}  // namespace

// A check is on only when its switch byte is exactly 1. For example, Dc 30 with Bound 40 sets
// kBatteryLow, the battery-low banner prints " 40%", and the result is FALSE.
extern "C" BOOLEAN CheckPwrStatus(VOID) {
  TraceEnter(u"CheckPwrStatus");
  const UINT8 CheckAc = g_sFunctionalSwitch.CheckAC;
  UINT8 CheckDc = g_sFunctionalSwitch.CheckDC;
  PLATFORM_STATUS Status;
  GetPlatformStatus(&Status);

  // On this platform the AC check always brings the battery check with it.
  if (IsVendor(POWER_VENDOR_AC_BRINGS_BATTERY) && CheckAc == 1) {
    CheckDc = 1;
  }
  UINT8 Failures = 0;
  if (CheckAc == 1 && Status.Ac == 0) {
    Failures |= kNoAc;
  }
  if (CheckDc == 1) {
    // DC_NO_BATTERY is tested first, so that value is never compared against Bound.
    if (Status.Dc == DC_NO_BATTERY) {
      Failures |= kNoBattery;
    } else if (Status.Dc < Status.Bound) {
      Failures |= kBatteryLow;
    }
  }

  const CHAR16 *Banner = nullptr;
  // On this vendor, any failure shows the single ERROR banner, whichever checks failed.
  if (IsVendor(POWER_VENDOR_SINGLE_BANNER)) {
    Banner = Failures != 0 ? kErrorBanner.Text : nullptr;
  } else {
    Banner = WarningBanner(Failures);
  }
  if (Banner == nullptr) {
    return TRUE;
  }
  ShowBanner(Banner, Status.Bound);
  return FALSE;
}
