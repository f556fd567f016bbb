// The grammar of one conversion, %[flags][width][l]type, shared by the
// formatter and the compile-time check of literal formats.
#pragma once

#include "efi/efi_types.h"

template <class C>
struct FORMAT_SPEC {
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
constexpr FORMAT_SPEC<C> ParseFormatSpec(const C *F, UINTN MaxWidth) {
  FORMAT_SPEC<C> Spec = {false, false, ' ', false, 0, false, nullptr};
  for (;; F++) {
    if (*F == '-') {
      Spec.LeftJustify = true;
    } else if (*F == ',') {
      Spec.Commas = true;
    } else if (*F == '0') {
      Spec.Fill = '0';
    } else if (*F != '+' && *F != ' ') {
      break;
    }
  }
  if (*F == '*') {
    Spec.StarWidth = true;
    F++;
  } else {
    for (; *F >= '0' && *F <= '9'; F++) {
      Spec.Width = Spec.Width * 10 + (UINTN)(*F - '0');
      if (Spec.Width > MaxWidth) {
        Spec.Width = MaxWidth;
      }
    }
  }
  if (*F == 'l' || *F == 'L') {
    Spec.Long = true;
    F++;
  }
  Spec.Type = F;
  return Spec;
}
