// The value layer of weighing: masses and deviations in whole milligrams, scale units, measurements,
// targets, tolerances and comparisons, the package's error value, and the weighing view of an order.
// Everything here is pure: no clock, no storage, no locks.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::weighing {

// The heaviest mass that weighing accepts anywhere: 10 kg.
inline constexpr std::int64_t kMaxMilligrams = 10'000'000;

namespace detail {
// Shared arithmetic of the two milligram counts.
std::string MilligramText(std::int64_t mg);
std::int64_t AbsMilligrams(std::int64_t mg);
}  // namespace detail

class Deviation;

// A mass in milligrams.
class Mass {
 public:
  constexpr Mass() = default;
  constexpr explicit Mass(std::int64_t mg) : mg_(mg) {}

  double Grams() const { return static_cast<double>(mg_) / 1000.0; }
  constexpr std::int64_t Milligrams() const { return mg_; }
  Mass Abs() const { return Mass(detail::AbsMilligrams(mg_)); }
  // self minus other, saturated at the ends of the range.
  weighing::Deviation Minus(Mass other) const;
  // "12.345 g", "-0.500 g".
  std::string String() const { return detail::MilligramText(mg_); }

  friend constexpr bool operator==(Mass, Mass) = default;
  friend constexpr auto operator<=>(Mass, Mass) = default;

 private:
  std::int64_t mg_ = 0;
};

// Measured minus target, in milligrams.
class Deviation {
 public:
  constexpr Deviation() = default;
  constexpr explicit Deviation(std::int64_t mg) : mg_(mg) {}

  double Grams() const { return static_cast<double>(mg_) / 1000.0; }
  constexpr std::int64_t Milligrams() const { return mg_; }
  weighing::Deviation Abs() const { return weighing::Deviation(detail::AbsMilligrams(mg_)); }
  // "+0.001 g", "-0.500 g", "0.000 g".
  std::string String() const;

  friend constexpr bool operator==(Deviation, Deviation) = default;
  friend constexpr auto operator<=>(Deviation, Deviation) = default;

 private:
  std::int64_t mg_ = 0;
};

// The unit of a scale reading.
enum class Unit : std::uint8_t { kGrams = 0, kMilligrams = 1, kKilograms = 2 };
std::string ToString(Unit u);

// Where a measurement comes from.
enum class Source : std::uint8_t { kUnset = 0, kScale = 1, kManual = 2, kNotWeighed = 3, kSimulated = 4 };
std::string ToString(Source s);

// The stability flag of a scale reading.
enum class Stability : std::uint8_t { kUnknown = 0, kUnstable = 1, kStable = 2 };
std::string ToString(Stability s);
inline bool Settled(Stability s) { return s == Stability::kStable; }
inline bool Refuses(Stability s) { return s == Stability::kUnstable; }

// One weighed value; built only by NewMeasurement.
class Measurement {
 public:
  Measurement() = default;

  weighing::Source Source() const { return source_; }
  weighing::Mass Mass() const { return mass_; }
  // The stored stability for a scale reading, unknown for every other source.
  weighing::Stability Stability() const { return source_ == Source::kScale ? stability_ : Stability::kUnknown; }
  bool Stable() const { return source_ == Source::kScale && stability_ == Stability::kStable; }
  bool HasWeight() const { return source_ == Source::kScale || source_ == Source::kManual; }
  [[nodiscard]] veltrano::Error Validate() const;

  friend bool operator==(const Measurement&, const Measurement&) = default;

 private:
  friend Measurement NewMeasurement(weighing::Source, weighing::Mass, weighing::Stability);
  weighing::Source source_ = Source::kUnset;
  weighing::Mass mass_;
  weighing::Stability stability_ = Stability::kUnknown;
};

Measurement NewMeasurement(Source source, Mass mass, Stability stability);

struct Item;

// The target of a list of order lines; built only by TargetOf.
class Target {
 public:
  Target() = default;
  Mass Total() const { return total_; }
  bool Complete() const { return complete_; }
  int Lines() const { return lines_; }

  friend bool operator==(const Target&, const Target&) = default;

 private:
  friend Target TargetOf(const std::vector<Item>& items);
  Mass total_;
  bool complete_ = false;
  int lines_ = 0;
};

// The permitted deviation: a gram tolerance, a gram tolerance per position, or a percentage.
class Tolerance {
 public:
  Tolerance() = default;

  // The band for a total: the percentage of |total| (half a milligram up), or m.
  Mass Band(Mass total) const;
  // m times the lines (at least one) for a per-position tolerance, Band(total) otherwise.
  Mass BandOf(const Target& target) const;
  bool IsZero() const { return m_.Milligrams() == 0 && permyriad_ == 0; }
  // m and true for a per-position tolerance.
  std::pair<Mass, bool> PerPosition() const;
  // permyriad / 100 and true for a percentage.
  std::pair<double, bool> Percent() const;
  std::int64_t Permyriad() const { return permyriad_; }
  // "0.100 g", "1 %", "2.5 %".
  std::string String() const;

  friend bool operator==(const Tolerance&, const Tolerance&) = default;

 private:
  friend Result<Tolerance> ParseTolerancePerPosition(double grams);
  friend Result<Tolerance> ParseTolerance(double grams);
  friend Result<Tolerance> ParseTolerancePercent(double percent);
  Mass m_;
  std::int64_t permyriad_ = 0;
  bool per_position_ = false;
};

// The result of a comparison.
enum class ToleranceStatus : std::uint8_t {
  kNotEvaluated = 0,
  kWithin = 1,
  kExceeded = 2,
  kTargetUnknown = 3,
  kNotApplicable = 4,
};
std::string ToString(ToleranceStatus s);
inline bool PermitsRelease(ToleranceStatus s) {
  return s == ToleranceStatus::kWithin || s == ToleranceStatus::kNotApplicable;
}

// A measured mass held against a target, with the tolerance that was used.
struct Comparison {
  ToleranceStatus Status = ToleranceStatus::kNotEvaluated;
  weighing::Mass Target;
  weighing::Mass Measured;
  weighing::Deviation Deviation;
  weighing::Tolerance Tolerance;

  bool Within() const { return Status == ToleranceStatus::kWithin; }
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

// An order number as weighing accepts it (ParseOrderNumber).
class OrderNumber {
 public:
  OrderNumber() = default;
  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  friend bool operator==(const OrderNumber&, const OrderNumber&) = default;
  friend auto operator<=>(const OrderNumber&, const OrderNumber&) = default;

 private:
  friend Result<OrderNumber> ParseOrderNumber(std::string_view text);
  explicit OrderNumber(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The name of the person who weighed (ParseOperator).
class Operator {
 public:
  Operator() = default;
  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  friend bool operator==(const Operator&, const Operator&) = default;

 private:
  friend Result<Operator> ParseOperator(std::string_view text);
  explicit Operator(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The product kind; other packages number and name kinds their own way.
enum class Kind : std::uint8_t { kUnknown = 0, kFlowers = 1, kExtract = 2 };
// "Blüte", "Extrakt", "unknown".
std::string ToString(Kind k);

// The patient named on an order.
struct Customer {
  std::string FirstName;
  std::string LastName;

  // First and last name with one blank between, trimmed.
  std::string FullName() const;
  friend bool operator==(const Customer&, const Customer&) = default;
};

// One order line to weigh.
struct Item {
  std::string Name;
  std::string PZN;
  weighing::Kind Kind = Kind::kUnknown;
  std::string THC;
  std::string CBD;
  weighing::Mass Target;
  bool TargetStated = false;
  std::string BatchNumber;
  std::vector<weighing::Mass> Packages;

  friend bool operator==(const Item&, const Item&) = default;
};

// An order as weighing sees it.
struct Order {
  OrderNumber Number;
  weighing::Customer Customer;
  std::vector<Item> Items;
  std::string CustomerMessage;
  std::string InternalNotes;
  std::string Delivery;

  // The kind of the first item, unknown without items.
  weighing::Kind Kind() const { return Items.empty() ? Kind::kUnknown : Items.front().Kind; }
  friend bool operator==(const Order&, const Order&) = default;
};

// The room in which an order is scanned; other packages number rooms their own way.
enum class Room : std::uint8_t { kUnknown = 0, kOffice = 1, kFilling = 2, kShipping = 3, kPickup = 4 };
std::string ToString(Room r);

// ---- Codes of Error ----

inline constexpr std::string_view kCodeOrderNotFound = "order.not_found";
inline constexpr std::string_view kCodeMalformed = "validation.malformed";
inline constexpr std::string_view kCodeBelowTare = "weighing.below_tare";
inline constexpr std::string_view kCodeNotStable = "weighing.not_stable";
inline constexpr std::string_view kCodeUnitUnknown = "weighing.unit_unknown";
inline constexpr std::string_view kCodeNotConfirmed = "weighing.not_confirmed";
inline constexpr std::string_view kCodeQRUnreadable = "weighing.qr_unreadable";
inline constexpr std::string_view kCodeClockMismatch = "weighing.clock_mismatch";
inline constexpr std::string_view kCodeTargetUnknown = "weighing.target_unknown";
inline constexpr std::string_view kCodeWeightInvalid = "weighing.weight_invalid";
inline constexpr std::string_view kCodeAlreadyRecorded = "weighing.already_recorded";
inline constexpr std::string_view kCodeOperatorMissing = "weighing.operator_missing";
inline constexpr std::string_view kCodeToleranceExceeded = "weighing.tolerance_exceeded";
inline constexpr std::string_view kCodeItemWeightMissing = "weighing.item_weight_missing";
inline constexpr std::string_view kCodeConfirmationExpired = "weighing.confirmation_expired";
inline constexpr std::string_view kCodePackageSplitChanged = "weighing.package_split_changed";
inline constexpr std::string_view kCodeItemToleranceExceeded = "weighing.item_tolerance_exceeded";
inline constexpr std::string_view kCodeReleaseUnusable = "weighing.release_unusable";
inline constexpr std::string_view kCodeNotRecorded = "weighing.not_recorded";
inline constexpr std::string_view kCodeAlreadyReleased = "weighing.already_released";
inline constexpr std::string_view kCodeReleaseChangedUnderSignature = "weighing.release_changed_under_signature";
inline constexpr std::string_view kCodeQESPayloadMismatch = "weighing.qes_payload_mismatch";

// How old an operator confirmation may be.
inline constexpr std::chrono::seconds kConfirmationFreshness{300};

// The package's one error value. A raising site sets only the fields its code uses; the text serves
// logs, the HTTP layer maps the code and the fields.
class Error final : public ErrorNode {
 public:
  std::string Code;
  std::string Order;
  int Line = 0;
  std::string Unit;
  weighing::Mass Target;
  weighing::Mass Measured;
  weighing::Mass Tolerance;
  weighing::Deviation Deviation;
  time::Time RecordedAt;
  // The entry a weight_invalid or below_tare refusal turned down, in grams, when that is a finite number.
  std::optional<double> RefusedGrams;

  Error() = default;
  explicit Error(std::string_view code) : Code(code) {}

  std::string Message() const override;
  std::string TypeName() const override { return "*weighing.Error"; }

  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose
};

// ---- Functions ----

Result<Mass> MassIn(Unit unit, double value);
std::vector<double> GramsOf(const std::vector<Mass>& masses);
Target TargetOf(const std::vector<Item>& items);
Result<Comparison> Compare(const Target& target, const Measurement& measured, const Tolerance& tolerance);

Result<Tolerance> ParseTolerance(double grams);
Result<Tolerance> ParseTolerancePerPosition(double grams);
Result<Tolerance> ParseTolerancePercent(double percent);
Result<Tolerance> TolerancePermyriad(std::int64_t permyriad);
Tolerance DefaultPerPositionTolerance();
Tolerance DefaultPercentTolerance();
double PercentFromLegacyGrams(double grams);

Result<Unit> ParseUnit(std::string_view text);
Result<Source> ParseSource(std::string_view text);
Result<Stability> ParseStability(std::string_view text);
Kind ParseKind(std::string_view text);
Result<Room> ParseRoom(std::string_view text);
Result<ToleranceStatus> ParseToleranceStatus(std::string_view text);

Result<OrderNumber> ParseOrderNumber(std::string_view text);
Result<Operator> ParseOperator(std::string_view text);

// The code of the first Error in err's chain, empty when there is none.
std::string CodeOf(const veltrano::Error& err);
// True when err's chain holds a tolerance_exceeded or item_tolerance_exceeded Error.
bool IsToleranceDeviation(const veltrano::Error& err);

namespace detail {
// The mass comparison without the measurement check (step 3 of Compare).
Comparison CompareMass(const Target& target, Mass measured, const Tolerance& tolerance);
}  // namespace detail

}  // namespace veltrano::weighing
