// The grammar of one conversion, %[flags][width][l]type, shared by the
// formatter and the compile-time check of literal formats.
#pragma once

#include "efi/efi_types.h"

template <class C>
struct FORMAT_CONVERSION {
  bool LeftJustify;  // '-': no fill at all
  bool Commas;       // ',': thousands separators
  C Fill;            // '0' gives zero fill, blanks otherwise
  bool StarWidth;    // '*': the width is the next (32-bit) argument
  UINTN Width;       // digits given, at most MaxWidth
  bool Long;         // 'l' or 'L': 64-bit argument
  const C *Type;     // the type character, or the terminator of a cut-off format
};

// Parses the conversion that starts just after a '%'. '+' and ' ' are accepted
// and change nothing.
template <class C>
constexpr FORMAT_CONVERSION<C> ParseConversion(const C *F, UINTN MaxWidth) {
  FORMAT_CONVERSION<C> Conversion = {false, false, ' ', false, 0, false, nullptr};
  for (;; F++) {
    if (*F == '-') {
      Conversion.LeftJustify = true;
    } else if (*F == ',') {
      Conversion.Commas = true;
    } else if (*F == '0') {
      Conversion.Fill = '0';
    } else if (*F != '+' && *F != ' ') {
      break;
    }
  }
  if (*F == '*') {
    Conversion.StarWidth = true;
    F++;
  } else {
    for (; *F >= '0' && *F <= '9'; F++) {
      Conversion.Width = Conversion.Width * 10 + (UINTN)(*F - '0');
      if (Conversion.Width > MaxWidth) {
        Conversion.Width = MaxWidth;
      }
    }
  }
  if (*F == 'l' || *F == 'L') {
    Conversion.Long = true;
    F++;
  }
  Conversion.Type = F;
  return Conversion;
}
