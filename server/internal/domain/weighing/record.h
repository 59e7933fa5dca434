// Protocol records: one revision of an order's filling protocol, its items and packages, the release it
// may carry, the list row made of it, and the capture receipts that make a recording idempotent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
};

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

struct Summary;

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
  // The list row of this revision.
  Summary Summarise() const;
};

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
};

// The identity of one capture from a workstation.
struct CaptureKey {
  std::string ID;
  std::string DeviceID;
  std::string UserID;

  friend bool operator==(const CaptureKey&, const CaptureKey&) = default;
};

// One submission under a capture key.
struct CaptureRequest {
  CaptureKey Key;
  std::string Digest;

  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

// What is stored for a capture identifier: the record filed for it, or a cancellation.
struct CaptureReceipt {
  CaptureRequest Request;
  weighing::Record Record;
  bool Cancelled = false;
};

}  // namespace veltrano::weighing
