// Printf-style formatting with the verbs the system's texts use: %s %v %d %q %t %T %w %x %X %f %g %e %c
// with flags (+ - # 0 space), width and precision. Bad verbs, missing and extra arguments print as
// "%!d(string=x)", "%!d(MISSING)" and "%!(EXTRA int=1)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/traits.h"

namespace veltrano {

// One formatted argument, captured by value.
struct FmtArg {
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Duration, List };
  Kind kind = Kind::Nil;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;  // String/Bytes text; the String() of a custom value
  Error err;
  std::vector<FmtArg> list;
  std::string type_name;  // for %T and bad-verb notes
  bool has_int = false;   // a custom value (enum) that also prints with %d
};

// A value that prints itself: a String() member, or an ADL ToString(v) free function.
template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

// Optional override of a type's %T name.
template <class T>
struct FmtTypeName {
  static std::string Get() { return "value"; }
};

namespace fmt_detail {
template <class T>
std::string IntTypeName() {
  if constexpr (std::is_same_v<T, char>) return "int8";
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}
}  // namespace fmt_detail

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, FmtArg>) {
    return v;
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) {
      a.kind = FmtArg::Kind::Error;
      a.err = v;
      a.type_name = v.TypeName();
    } else {
      a.kind = FmtArg::Kind::Nil;
      a.type_name = "<nil>";
    }
  } else if constexpr (std::is_base_of_v<ErrorNode, D> && std::is_convertible_v<const D&, Error>) {
    return MakeFmtArg(Error(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (HasToString<D>) {
      a.kind = FmtArg::Kind::String;
      a.s = ToString(v);
      a.i = static_cast<std::int64_t>(v);
      a.has_int = true;
      a.type_name = FmtTypeName<D>::Get();
    } else {
      a.kind = FmtArg::Kind::Int;
      a.i = static_cast<std::int64_t>(v);
      a.type_name = "int";
    }
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      a.kind = FmtArg::Kind::Int;
      a.i = v;
    } else {
      a.kind = FmtArg::Kind::Uint;
      a.u = v;
    }
    a.type_name = fmt_detail::IntTypeName<D>();
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float;
    a.f = static_cast<double>(v);
    a.type_name = sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::String;
    a.s = std::string(std::string_view(v));
    a.type_name = "string";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.type_name = "<nil>";
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = FmtArg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (HasStringMember<D>) {
    a.kind = FmtArg::Kind::String;
    a.s = v.String();
    a.type_name = FmtTypeName<D>::Get();
  } else if constexpr (HasToString<D>) {
    a.kind = FmtArg::Kind::String;
    a.s = ToString(v);
    a.type_name = FmtTypeName<D>::Get();
  } else if constexpr (std::is_same_v<D, std::vector<std::uint8_t>>) {
    a.kind = FmtArg::Kind::Bytes;
    a.s.assign(v.begin(), v.end());
    a.type_name = "[]uint8";
  } else if constexpr (IsVector<D>::value) {
    a.kind = FmtArg::Kind::List;
    for (const auto& e : v) a.list.push_back(MakeFmtArg(e));
    a.type_name = "[]" + (a.list.empty() ? MakeFmtArg(typename D::value_type{}).type_name : a.list[0].type_name);
  } else if constexpr (IsOptional<D>::value) {
    if (v) return MakeFmtArg(*v);
    a.type_name = "<nil>";
  } else {
    static_assert(sizeof(D) == 0, "no formatting for this type");
  }
  return a;
}

// The result of formatting: the text and, for Errorf, the indices of the arguments consumed by %w.
struct FormatResult {
  std::string text;
  std::vector<std::size_t> wrapped;
  bool reordered = false;
};

FormatResult FormatArgs(std::string_view format, std::span<const FmtArg> args, bool allow_wrap);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {MakeFmtArg(args)..., FmtArg{}};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)), false).text;
}

// The %v text of one value.
template <class T>
std::string ToText(const T& v) {
  return Sprintf("%v", v);
}

// strconv.Quote: printable runes kept, \a \b \f \n \r \t \v \" \\, \xNN for invalid bytes, \uNNNN and
// \UNNNNNNNN for other non-printable runes.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// Go's unicode.IsPrint.
bool IsPrintRune(char32_t r);

// time.Duration's text: largest unit first ("1h2m3.5s", "1.5µs", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace veltrano
