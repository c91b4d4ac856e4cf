// printf-style formatting with the platform's %@, type-safe: the arguments are C++ values, each turned
// into a FormatArg that remembers its type, so a conversion that does not match its argument converts
// the value instead of reading memory the wrong way.
//
// Conversions: %@ (description of any value; "(null)" for nil, "<null>" for the null object),
// %d %i %u %o %x %X %c %C %s %p %f %F %e %E %g %G %a %A %%, with flags (- + space # 0), width and
// precision (numbers or *), and the length modifiers hh h l ll q z t j L.
// - Integer conversions cut the value to the width the length modifier names, as the platform does:
//   none is 32-bit ("%d" of 4294967297 prints 1), l/ll/q/z/t/j 64-bit, h 16-bit, hh 8-bit.
// - Text conversions (%@ %s) count width and precision in UTF-16 code units and never split a character.
//   %s of a null C string prints "(null)".
// - %p prints "0x" and the address in lower-case hexadecimal ("0x0" for null).
// - A mismatch converts: a number under %@ or %s prints its description, text under a number
//   conversion reads its number as integerValue / doubleValue do, nil reads as 0; a missing argument
//   reads as nil; extra arguments are ignored. %n prints nothing and writes nowhere.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/foundation/value.h"

namespace platform {

// Anything with a `description()` that yields text prints through it under %@.
template <class T>
concept Describable = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

// One argument of format(): a typed, non-owning view of the caller's value. It refers to the argument,
// so it must not outlive the call it is made for.
struct FormatArg {
  enum class Type : std::uint8_t { Nil, Int, UInt, Double, CString, Text, Value, Described, Pointer };

  Type type = Type::Nil;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  const char* cstring = nullptr;                   // CString (may be null)
  std::string_view text;                           // Text
  const platform::Value* value = nullptr;          // Value
  const void* pointer = nullptr;                   // Described, Pointer: the object's address
  std::string (*describe)(const void*) = nullptr;  // Described

  FormatArg() = default;
  FormatArg(std::nullptr_t) {}
  FormatArg(bool v) : type(Type::Int), i(v) {}
  FormatArg(char v) : type(Type::Int), i(v) {}
  FormatArg(char16_t v) : type(Type::UInt), u(v) {}
  FormatArg(char32_t v) : type(Type::UInt), u(v) {}
  template <std::signed_integral T>
  FormatArg(T v) : type(Type::Int), i(v) {}
  template <std::unsigned_integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>) FormatArg(T v)
      : type(Type::UInt), u(v) {}
  template <class T>
  requires std::is_enum_v<T> FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
  template <std::floating_point T>
  FormatArg(T v) : type(Type::Double), d(static_cast<double>(v)) {}
  FormatArg(const char* v) : type(Type::CString), cstring(v) {}
  FormatArg(char* v) : type(Type::CString), cstring(v) {}
  FormatArg(const std::string& v) : type(Type::Text), text(v) {}
  FormatArg(std::string_view v) : type(Type::Text), text(v) {}
  FormatArg(const platform::Value& v) : type(Type::Value), value(&v) {}
  FormatArg(const platform::Array& v) : FormatArg(&v, &describeArray) {}
  FormatArg(const platform::Data& v) : FormatArg(&v, &describeData) {}
  FormatArg(const platform::Date& v) : FormatArg(&v, &describeDate) {}
  template <Describable T>
  FormatArg(const T& v) : FormatArg(&v, &describeObject<T>) {}
  template <class T>
  FormatArg(T* v) {
    if constexpr (Describable<T>) {
      if (v) *this = FormatArg(static_cast<const void*>(v), &describeObject<T>);
    } else if (v) {
      type = Type::Pointer;
      pointer = v;
    }
  }
  template <class T>
  FormatArg(const std::shared_ptr<T>& v) : FormatArg(v.get()) {}
  template <class T>
  FormatArg(const std::optional<T>& v) : FormatArg(v ? FormatArg(*v) : FormatArg()) {}

 private:
  FormatArg(const void* object, std::string (*describer)(const void*))
      : type(Type::Described), pointer(object), describe(describer) {}
  template <class T>
  static std::string describeObject(const void* object) {
    return std::string(static_cast<const T*>(object)->description());
  }
  static std::string describeArray(const void* array);
  static std::string describeData(const void* data);
  static std::string describeDate(const void* date);
};

// Formats with arguments already turned into FormatArgs (for wrappers that forward argument packs).
std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatArgs(fmt, list);
  }
}

}  // namespace platform
