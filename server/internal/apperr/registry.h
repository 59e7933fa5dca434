// The error code registry: the HTTP status and the help number of every application error code.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::apperr {

// A dotted code, area and reason ("validation.required").
using Code = std::string;

// A help number users quote to support ("VT-1067"); its first digit is its class.
class Number {
 public:
  constexpr Number() = default;
  constexpr explicit Number(int value) : value_(value) {}

  constexpr int Int() const { return value_; }
  // "VT-" followed by the number.
  std::string String() const;
  // The first digit of the four-digit number.
  constexpr int Class() const { return value_ / 1000; }

  friend constexpr bool operator==(Number, Number) = default;
  friend constexpr auto operator<=>(Number, Number) = default;

 private:
  int value_ = 0;
};

// The registered HTTP status of code; nullopt for a code outside the registry.
std::optional<int> StatusFor(std::string_view code);

// The help number of code; nullopt when it has none.
std::optional<Number> NumberOf(std::string_view code);

// Every code that has a status, ascending by byte order.
const std::vector<Code>& Codes();

}  // namespace veltrano::apperr
