// Balance numbers held exactly as printed (never as floating point), their units with exact
// conversions, the parsed reading of one balance line, and the error kinds of the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::devices::scale {

inline const Error kErrMalformedLine = errors::New("scale: malformed line");
inline const Error kErrInvalidData = errors::New("scale: the balance reported invalid data");
inline const Error kErrUnknownUnit = errors::New("scale: unknown unit");
inline const Error kErrUnsupportedUnit = errors::New("scale: unsupported unit");
inline const Error kErrOutOfRange = errors::New("scale: value out of range");
inline const Error kErrLineTooLong = errors::New("scale: line too long");
inline const Error kErrNoData = errors::New("scale: no data");
inline const Error kErrDisconnected = errors::New("scale: disconnected");
inline const Error kErrClosed = errors::New("scale: closed");
inline const Error kErrCommandNotSupported = errors::New("scale: command not supported by this protocol");
inline const Error kErrCommandRefused = errors::New("scale: the balance refused the command");
inline const Error kErrInvalidConfig = errors::New("scale: invalid configuration");

// The most decimals a weight keeps (and the most digits a number may have).
inline constexpr int kMaxDecimals = 18;

enum class Unit : std::uint8_t { kNone = 0, kMilligram = 1, kGram = 2, kKilogram = 3 };
// "mg", "g", "kg"; "unknown" for any other value.
std::string ToString(Unit u);
bool Valid(Unit u);

enum class Stability : std::uint8_t { kUnknown = 0, kUnstable = 1, kStable = 2 };
enum class Quantity : std::uint8_t { kUnknown = 0, kGross = 1, kNet = 2, kTare = 3 };
enum class Condition : std::uint8_t { kOK = 0, kOverload = 1, kUnderload = 2, kBusy = 3 };
std::string ToString(Stability s);
std::string ToString(Quantity q);
std::string ToString(Condition c);

// mantissa × 10^-decimals in unit. The zero Weight (no unit) means "no weight". Two weights are equal
// in value when Compare gives 0, not when their fields are equal.
class Weight {
 public:
  Weight() = default;
  // decimals must be 0 to 18 (a programming error otherwise).
  static Weight Of(std::int64_t mantissa, int decimals, scale::Unit unit);

  bool Valid() const { return scale::Valid(unit_); }
  scale::Unit Unit() const { return unit_; }
  int Decimals() const { return decimals_; }
  std::int64_t Mantissa() const { return mantissa_; }
  bool IsZero() const { return mantissa_ == 0; }
  bool Negative() const { return mantissa_ < 0; }
  // "12.345 g"; "no weight" without a valid unit.
  std::string String() const;
  // For display only.
  double Float64() const;

  // Exact conversion; fails instead of rounding.
  Result<Weight> In(scale::Unit target) const;
  Result<Weight> Add(const Weight& other) const;
  // -1, 0 or +1.
  Result<int> Compare(const Weight& other) const;

  Result<std::string> MarshalText() const;
  // Leaves the weight unchanged on failure.
  [[nodiscard]] Error UnmarshalText(std::string_view text);

  friend bool operator==(const Weight&, const Weight&) = default;

 private:
  Weight(std::int64_t mantissa, std::int8_t decimals, scale::Unit unit)
      : mantissa_(mantissa), decimals_(decimals), unit_(unit) {}
  friend Result<Weight> ParseWeight(std::string_view text, scale::Unit unit);

  std::int64_t mantissa_ = 0;
  std::int8_t decimals_ = 0;
  scale::Unit unit_ = scale::Unit::kNone;
};

Result<Unit> ParseUnit(std::string_view text);
bool isMetricUnit(std::string_view text);
Result<Weight> ParseWeight(std::string_view text, Unit unit);
// "12.345 g": a number and a unit separated by white space.
Result<Weight> ParseWeightText(std::string_view text);
// A fixed-point number: mantissa 5 with 3 decimals is "0.005"; zero never carries a sign.
std::string formatDecimal(std::int64_t mantissa, int decimals);

// One parsed balance line.
struct Reading {
  Weight Value{};
  scale::Stability Stability = scale::Stability::kUnknown;
  scale::Quantity Quantity = scale::Quantity::kUnknown;
  scale::Condition Condition = scale::Condition::kOK;
  time::Time At{};
  // Sent unasked by the balance's print key.
  bool Printed = false;
  // The line as received, without its terminator.
  std::string Raw{};

  bool HasValue() const { return Value.Valid(); }
  // "12.345 g stable net", "overload", "no reading".
  std::string String() const;
};

// One element of a reading stream: a reading or an error.
struct Event {
  scale::Reading Reading;
  Error Err;
};

}  // namespace veltrano::devices::scale
