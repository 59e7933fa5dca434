// Protocol records: one revision of an order's filling protocol, its items and packages, the release it
// may carry, the list row made of it, and the capture receipts that make a recording idempotent; the
// operator's confirmation, the request that asks for a record, and the tolerance checks on a record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::weighing {

// How a record was released.
enum class ReleaseKind : std::uint8_t { kUnknown = 0, kInternal = 1, kQESHBA = 2, kDrawn = 3 };
// "unknown", "internal-release", "qes-hba", "drawn".
std::string ToString(ReleaseKind k);

// The pharmacist's release kept in a record; the zero value means not released.
struct Release {
  std::shared_ptr<const batchproduction::Account> Account;
  std::shared_ptr<const signatures::Drawing> Drawing;
  int PayloadVersion = 0;
  ReleaseKind Kind = ReleaseKind::kUnknown;
  std::string Algorithm;
  std::string Value;
  std::string SignedBy;
  time::Time SignedAt;
  signatures::Container Container{};
  std::shared_ptr<const signatures::Certificate> Certificate;

  bool IsZero() const;
  // release_unusable unless the members fit the kind (a drawn release: payload version 2, a valid
  // drawing, an account valid for its own pharmacy, "HMAC-SHA256"; a qualified one: a container).
  [[nodiscard]] veltrano::Error Validate() const;
  // The form shown in listings: without drawing, certificate and signature value.
  Release listed() const;
};

// The payload version of a drawn protocol release; batches number theirs apart.
inline constexpr int kDrawnProtocolPayloadVersion = 2;
inline constexpr std::string_view kDrawnReleaseAlgorithm = "HMAC-SHA256";

// What a release signs, handed to the signer and the payload renderer.
struct ReleaseFacts {
  std::shared_ptr<const batchproduction::Account> Account;
  std::shared_ptr<const signatures::Drawing> Drawing;
  std::string Order;
  std::int64_t MeasuredMilligrams = 0;
  std::int64_t ExpectedMilligrams = 0;
  std::string BatchNumber;
  time::Time RecordedAt;
  std::string SignedBy;
  time::Time SignedAt;
  bool Unweighed = false;
};

// One package of a split order line.
struct RecordPackage {
  Mass Target;
  Mass Measured;
  bool MeasuredSet = false;
  std::string Packmittel;
  std::string Boveda;

  friend bool operator==(const RecordPackage&, const RecordPackage&) = default;
};

// One order line of a record.
struct RecordItem {
  std::string Name;
  weighing::Kind Kind = Kind::kUnknown;
  std::string THC;
  std::string CBD;
  Mass Target;
  bool TargetStated = false;
  Mass Measured;
  bool MeasuredSet = false;
  std::string BatchNumber;
  std::string BatchProposed;
  std::string Packmittel;
  std::string Boveda;
  std::vector<RecordPackage> Packages;

  // Both batch fields set and different.
  bool BatchDeviates() const { return !BatchNumber.empty() && !BatchProposed.empty() && BatchNumber != BatchProposed; }
  friend bool operator==(const RecordItem&, const RecordItem&) = default;
};

// The captured values of one package of a split line.
struct PackageCapture {
  Mass Target;
  bool TargetSet = false;
  Mass Measured;
  bool MeasuredSet = false;
  std::string Packmittel;
  std::string Boveda;
};

// The captured values of one order line.
struct ItemCapture {
  Mass Measured;
  bool MeasuredSet = false;
  std::string BatchNumber;
  std::string BatchProposed;
  std::string Packmittel;
  std::string Boveda;
  std::vector<PackageCapture> Packages;
};

// The identity of one capture from a workstation.
struct CaptureKey {
  std::string ID;
  std::string DeviceID;
  std::string UserID;

  // The conflict sentinel unless the ID is 32 lower-case hex digits and both identities are clean.
  [[nodiscard]] veltrano::Error Validate() const;

  friend bool operator==(const CaptureKey&, const CaptureKey&) = default;
};

// One submission under a capture key.
struct CaptureRequest {
  CaptureKey Key;
  std::string Digest;

  // The conflict sentinel unless the key is valid and the digest is 64 lower-case hex digits.
  [[nodiscard]] veltrano::Error Validate() const;

  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

struct Summary;

// How far a confirmation may be dated ahead of the server's clock.
inline constexpr std::chrono::seconds kConfirmationClockSkew{2};

// The operator's confirmation of a measurement; built only by ConfirmedBy and ConfirmedAgo.
class Confirmation {
 public:
  Confirmation() = default;

  const weighing::Operator& Operator() const { return operator_; }
  time::Time At() const { return at_; }
  const weighing::Measurement& Measurement() const { return measurement_; }
  bool IsZero() const { return !given_; }
  // not_confirmed when not given, confirmation_expired when older than the freshness window,
  // clock_mismatch when dated further ahead of now than the clock skew allows.
  [[nodiscard]] veltrano::Error CheckFreshness(time::Time now) const;

 private:
  friend Result<Confirmation> ConfirmedBy(const weighing::Operator& op, time::Time at, const weighing::Measurement& m);
  weighing::Operator operator_;
  time::Time at_;
  weighing::Measurement measurement_;
  bool given_ = false;
};

// operator_missing, the measurement's own error, or not_confirmed for the zero time, in that order.
Result<Confirmation> ConfirmedBy(const Operator& op, time::Time at, const Measurement& m);
// As ConfirmedBy, dated now minus age; a negative age or a zero now leaves the time zero.
Result<Confirmation> ConfirmedAgo(const Operator& op, time::Time now, time::Duration age, const Measurement& m);

// What a caller asks Record to file.
struct RecordRequest {
  OrderNumber Order;
  // Present for a capture from a workstation; the record is then filed with its receipt.
  std::optional<CaptureRequest> Capture;
  weighing::Confirmation Confirmation;
  weighing::Tolerance Tolerance;
  // File a new revision over an existing record.
  bool Replace = false;
  // The values for the whole order, used where a line or package names none.
  std::string Packmittel;
  std::string Boveda;
  // The number of packages when no line is split.
  int PackageCount = 0;
  std::string ProductName;
  // Run every check, file nothing.
  bool Rehearsal = false;
  // Run just before the record is appended; its error stops the filing and is returned unchanged.
  std::function<veltrano::Error(const Context&)> BeforeAppend;
  // One per order line, in the order of the lines, or none.
  std::vector<ItemCapture> Items;
};

// One revision of an order's protocol.
struct Record {
  OrderNumber Order;
  int Revision = 0;
  time::Time RecordedAt;
  weighing::Operator Operator;
  weighing::Source Source = Source::kUnset;
  weighing::Customer Customer;
  weighing::Kind Kind = Kind::kUnknown;
  Mass Measured;
  weighing::Comparison Comparison;
  std::string Packmittel;
  std::string Boveda;
  int PackageCount = 0;
  std::string ProductName;
  std::vector<RecordItem> Items;
  weighing::Release Release;

  // Source scale or manual.
  bool HasWeight() const { return Source == Source::kScale || Source == Source::kManual; }
  // The band of the record's tolerance for the whole order.
  Mass ToleranceBand() const;
  // The item held against its own line's target, and true; the zero comparison and false when the
  // item has no mass, no stated target, or the record no tolerance.
  std::pair<weighing::Comparison, bool> CompareItem(const RecordItem& item) const;
  // item_tolerance_exceeded or target_unknown for the first compared item that is not within.
  [[nodiscard]] veltrano::Error CheckItems() const;
  // The list row of this revision.
  Summary Summarise() const;
};

// The items' checks, then the total: within or not-applicable passes, exceeded gives tolerance_exceeded,
// any other status target_unknown. A record that fails is neither filed nor released.
[[nodiscard]] veltrano::Error CheckRelease(const Record& record);
// Whether an order whose weighing is filed may move on to its next status. allowDeviation lets a
// tolerance deviation pass as long as the total was compared; an unknown target never passes. Callers
// pass the negation of the pharmacy's "blockStatusOnToleranceDeviation".
[[nodiscard]] veltrano::Error CheckStatusChange(bool allowDeviation, const Record& record);

// The facts of record signed by signedBy at the moment, with copies of the record's current release
// account and drawing.
ReleaseFacts ReleaseFactsOf(std::string_view signedBy, time::Time at, const Record& record);

// One row of the protocol listings.
struct Summary {
  int RevisionCount = 0;
  int Revision = 0;
  bool IsLatest = false;
  std::string Order;
  std::string Customer;
  Mass Measured;
  Mass Target;
  ToleranceStatus Status = ToleranceStatus::kNotEvaluated;
  std::string BatchNumber;
  std::string Boveda;
  time::Time RecordedAt;
  weighing::Release Release;

  bool Released() const { return !Release.IsZero(); }
  // The query trimmed and lowered is found in the lowered order number, customer or batch number; an
  // empty query matches every row.
  bool Matches(std::string_view query) const;
};

// Newer first; rows of the same instant by order number (bytes ascending); stable otherwise.
void SortSummaries(std::vector<Summary>& rows);

// What is stored for a capture identifier: the record filed for it, or a cancellation.
struct CaptureReceipt {
  CaptureRequest Request;
  weighing::Record Record;
  bool Cancelled = false;
};

}  // namespace veltrano::weighing
