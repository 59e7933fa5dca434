// The staff report: fillings, flower portions, weighed grams and signatures counted from the weighing
// protocols, and, when the pharmacy has switched on operator analytics, per-operator fillings and
// per-person shipments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {

// One weighing protocol. Timestamps are sortable texts and compare as texts.
struct ProtocolRecord {
  std::string SignedBy{};  // may be empty
  std::string SignedAt{};
  std::string RecordedAt{};
  std::string BatchNumber{};  // may list several batches
  Num MeasuredGrams{};        // unset when not weighed
  std::string OperatorName{};
};

// One shipment handled by one person.
struct ShippingRecord {
  std::string Operator{};
  std::string At{};
};

struct PharmacistRow {
  std::string Name;
  std::int64_t Signatures = 0;
  std::string LastAt;

  friend bool operator==(const PharmacistRow&, const PharmacistRow&) = default;
};

struct OperatorRow {
  std::string Name;
  std::int64_t Fillings = 0;
  std::int64_t Flowers = 0;
  double Grams = 0;  // rounded to milligrams
  std::int64_t Weighed = 0;
  std::string LastAt;

  friend bool operator==(const OperatorRow&, const OperatorRow&) = default;
};

struct ShippingRow {
  std::string Name;
  std::int64_t Shipments = 0;
  std::string LastAt;

  friend bool operator==(const ShippingRow&, const ShippingRow&) = default;
};

// Filled by the caller: how many records the source reads at most, how many it read, and whether that
// was all of them.
struct StaffSample {
  std::int64_t Limit = 0;
  std::int64_t Records = 0;
  bool Complete = false;
};

inline constexpr std::size_t kMaxStaffRows = 50;
// The row of records whose signer is missing or unusable.
inline constexpr std::string_view kUnknownSigner = "Unbekannt";

struct StaffReport {
  std::int64_t Fillings = 0;
  std::int64_t Flowers = 0;
  double Grams = 0;  // rounded to milligrams
  std::int64_t Weighed = 0;
  std::int64_t Signatures = 0;
  std::vector<PharmacistRow> Pharmacists;
  std::vector<OperatorRow> Operators;  // at most 50
  std::vector<ShippingRow> Shipping;   // at most 50
  std::int64_t ShippingTotal = 0;      // every shipment with a usable name, beyond the 50 rows too
  std::int64_t OperatorsSkipped = 0;
  bool OperatorsIncluded = false;
  StaffSample Sample;
};

StaffReport AggregateStaff(const std::vector<ProtocolRecord>& records, const std::vector<ShippingRecord>& shipments,
                           bool includeOperators);

namespace detail {
// The trimmed name; nothing when it is empty, not UTF-8, longer than 80 code points, or carries a
// control, format or surrogate code point.
std::optional<std::string> normalizeOperatorName(std::string_view text);
// The non-empty pieces of a batch number text between blanks, tabs, line breaks and , ; + / |.
std::vector<std::string_view> chargeSegments(std::string_view batchNumber);
// Flower portions of a record: one per batch number; 1 for a weighed record without one.
std::int64_t flowerCount(std::string_view batchNumber, bool measured);
}  // namespace detail

}  // namespace veltrano::analytics
