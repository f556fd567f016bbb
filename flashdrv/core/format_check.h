// Compile-time agreement of a literal format with its arguments.
//
// The formatter reads %d, %x, %X, %c and '*' widths as 32-bit values, the 'l'
// forms as 64-bit values, %r as an EFI_STATUS and the string, GUID and time
// conversions as pointers. On IA32 an argument of the wrong width shifts every
// later one, so a mismatch is a build error here rather than garbage on a
// console. Only literal formats are checked; a format held in a variable goes
// to the plain variadic function.
#pragma once

#include "efi/efi_types.h"
#include "flashdrv/core/format_conversion.h"

namespace format_check {

enum class ARG_KIND { Int32, Int64, Status, Pointer, Other };

template <class T>
struct Identity {
  using Type = T;
};
template <class T>
using NonDeduced = typename Identity<T>::Type;

template <class T>
struct IsPointer {
  static constexpr bool Value = false;
};
template <class T>
struct IsPointer<T *> {
  static constexpr bool Value = true;
};
template <>
struct IsPointer<decltype(nullptr)> {
  static constexpr bool Value = true;
};

template <class T>
struct IsInteger {
  static constexpr bool Value = false;
};
#define FORMAT_CHECK_INTEGER(T)         \
  template <>                           \
  struct IsInteger<T> {                 \
    static constexpr bool Value = true; \
  }
FORMAT_CHECK_INTEGER(bool);
FORMAT_CHECK_INTEGER(char);
FORMAT_CHECK_INTEGER(signed char);
FORMAT_CHECK_INTEGER(unsigned char);
FORMAT_CHECK_INTEGER(char16_t);
FORMAT_CHECK_INTEGER(char32_t);
FORMAT_CHECK_INTEGER(wchar_t);
FORMAT_CHECK_INTEGER(short);
FORMAT_CHECK_INTEGER(unsigned short);
FORMAT_CHECK_INTEGER(int);
FORMAT_CHECK_INTEGER(unsigned int);
FORMAT_CHECK_INTEGER(long);
FORMAT_CHECK_INTEGER(unsigned long);
FORMAT_CHECK_INTEGER(long long);
FORMAT_CHECK_INTEGER(unsigned long long);
#undef FORMAT_CHECK_INTEGER

// What a value of type T becomes when it is passed through "...".
template <class T>
constexpr ARG_KIND KindOf() {
  if constexpr (IsPointer<T>::Value) {
    return ARG_KIND::Pointer;
  } else if constexpr (IsInteger<T>::Value || __is_enum(T)) {
    return sizeof(T) <= 4 ? ARG_KIND::Int32 : ARG_KIND::Int64;
  } else {
    return ARG_KIND::Other;
  }
}

// Not constexpr: reaching it during constant evaluation is the build error.
void FormatDoesNotMatchItsArguments();

template <class C, class... Args>
consteval void Check(const C *Format) {
  constexpr ARG_KIND Kinds[] = {KindOf<Args>()..., ARG_KIND::Other};
  constexpr UINTN Count = sizeof...(Args);
  // EFI_STATUS is pointer-wide: 32 bits on IA32, 64 on x64.
  constexpr ARG_KIND Status = sizeof(UINTN) == 4 ? ARG_KIND::Int32 : ARG_KIND::Int64;
  UINTN Next = 0;
  auto Take = [&](ARG_KIND Want) {
    if (Next >= Count || Kinds[Next] != Want) {
      FormatDoesNotMatchItsArguments();
    }
    Next++;
  };

  for (const C *F = Format; *F != 0; F++) {
    if (*F != '%') {
      continue;
    }
    const FORMAT_CONVERSION<C> Conversion = ParseConversion(F + 1, 0);
    if (Conversion.StarWidth) {
      Take(ARG_KIND::Int32);
    }
    const bool Long = Conversion.Long;
    F = Conversion.Type;
    switch (*F) {
      case 0:
        F--;  // the format ends inside a conversion
        break;
      case 'd':
      case 'x':
      case 'X':
        Take(Long ? ARG_KIND::Int64 : ARG_KIND::Int32);
        break;
      case 'c':
        Take(ARG_KIND::Int32);
        break;
      case 's':
      case 'S':
      case 'a':
      case 'g':
      case 't':
        Take(ARG_KIND::Pointer);
        break;
      case 'r':
        Take(Status);
        break;
      default:
        break;
    }
  }
  if (Next != Count) {
    FormatDoesNotMatchItsArguments();
  }
}

// A literal format checked against the argument types of its call.
template <class C, class... Args>
struct CheckedFormat {
  const C *Text;
  template <UINTN N>
  consteval CheckedFormat(const C (&Format)[N]) : Text(Format) {
    Check<C, Args...>(Format);
  }
};

}  // namespace format_check
