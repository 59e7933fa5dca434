// Defektur batches: one production run of one product, filled from a supplier's bulk lot into packages of
// equal fill weight on one production day, then released and sold package by package. The values here
// hold the rules; the batch store keeps the records.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/domain/production/production.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::batchproduction {

// ---- Vocabularies ----

enum class Status : std::uint8_t { kOpen = 1, kReleased = 2 };
enum class Kind : std::uint8_t { kFlower = 1, kExtract = 2 };
enum class Route : std::uint8_t { kNone = 0, kInhalation = 1, kPeroral = 2 };

// "open", "released"; "unknown" for any other value.
std::string String(Status s);
// "flower", "extract"; "unknown" for any other value.
std::string String(Kind k);
// "none", "inhalation", "peroral"; "none" for any other value.
std::string String(Route r);

// A count of milligrams; "1.500 g", "-0.250 g".
class Milligrams {
 public:
  constexpr Milligrams() = default;
  constexpr explicit Milligrams(std::int64_t mg) : mg_(mg) {}

  constexpr std::int64_t Count() const { return mg_; }
  std::string String() const;

  friend constexpr auto operator<=>(const Milligrams&, const Milligrams&) = default;

 private:
  std::int64_t mg_ = 0;
};

// The normalised lot number of the bulk product.
class Charge {
 public:
  Charge() = default;
  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  friend bool operator==(const Charge&, const Charge&) = default;

 private:
  explicit Charge(std::string text) : text_(std::move(text)) {}
  friend Result<Charge> ParseCharge(std::string_view text);

  std::string text_;
};

// The run number, charge + "-D" + sequence ("STRA-51B-D01"); the batch's identity.
class Nr {
 public:
  Nr() = default;
  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  friend bool operator==(const Nr&, const Nr&) = default;
  friend auto operator<=>(const Nr&, const Nr&) = default;

 private:
  explicit Nr(std::string text) : text_(std::move(text)) {}
  friend Result<Nr> NewNr(const Charge& charge, int sequence);
  friend Result<Nr> ParseNr(std::string_view text);

  std::string text_;
};

// Upper-cased, then only A-Z, 0-9 and "-" kept; nothing left is "batch.charge_required".
Result<Charge> ParseCharge(std::string_view text);
// "%s-D%02d"; a number longer than ParseNr reads back is "batch.number_invalid".
Result<Nr> NewNr(const Charge& charge, int sequence);
// 1 to 128 bytes of A-Z, 0-9 and "-" after trimming; lower case is refused, not converted.
Result<Nr> ParseNr(std::string_view text);

inline constexpr std::size_t kMaxNrBytes = 128;

// ---- Records ----

// The product of a batch, copied from the catalogue at creation.
struct Product {
  std::string Name;
  std::string Key;
  std::string ID;
  std::string PZN;  // as entered
  std::string Category;
  batchproduction::Kind Kind{};
  std::string Genetics;
  std::string Producer;
  std::string THC;
  std::string CBD;
  bool Irradiated = false;

  // "pzn:" and the PZN's digits when it has any, else "name:" and the folded name.
  std::string LimitKey() const;
  // Whether both count against one daily limit: equal PZN digits when both have digits, else equal folded
  // names. Two products can share a limit under different keys.
  bool SharesLimitWith(const Product& other) const;

  friend bool operator==(const Product&, const Product&) = default;
};

// The released product type a batch was produced under (the batch's copy).
struct ProductTypeRef {
  std::string Key;
  std::string DocNrPlausibility;
  std::string DocNrManufacture;
  std::string DocNrInspection;
  std::string ReleasedBy;
  time::Time ReleasedAt;

  friend bool operator==(const ProductTypeRef&, const ProductTypeRef&) = default;
};

struct Batch {
  batchproduction::Nr Nr;
  batchproduction::Charge Charge;
  production::Day Day;
  batchproduction::Product Product;
  Route ApplicationRoute = Route::kNone;  // extracts only
  std::string CorrectionFactor;
  std::string TargetContent;
  std::optional<batchproduction::ProductTypeRef> ProductTypeRef;
  Milligrams FillWeight;
  int PackageCount = 0;
  Milligrams TotalWeight;
  time::Time ProducedAt;
  time::Time UsableUntil;  // zero only in records that lack it
  std::string Operator;
  std::string Inspection;
  std::string StorageLocation;
  std::string Notes;
  std::string Scale;
  std::optional<std::vector<Milligrams>> ActualWeights;  // none until recorded
  int SoldCount = 0;
  batchproduction::Status Status = Status::kOpen;
  std::optional<batchproduction::Signature> Signature;
  time::Time CreatedAt;
  time::Time UpdatedAt;

  // Records the weighed amount of every package; a refusal leaves the batch unchanged.
  [[nodiscard]] veltrano::Error RecordWeighing(const std::vector<Milligrams>& weights, time::Time now);
  // Sells quantity packages (negative takes them back) of a released batch whose release allows use.
  // Expiry is not looked at: an expired batch can still be sold by hand.
  [[nodiscard]] veltrano::Error Sell(int quantity, time::Time now, const Integrity& integrity);
  // Whether the batch may be deleted: only while open and unsigned.
  [[nodiscard]] veltrano::Error CheckRemovable() const;
  // PackageCount - SoldCount, never below 0.
  int Remaining() const;
  // From the usable-until moment on.
  bool Expired(time::Time now) const;

  friend bool operator==(const Batch&, const Batch&) = default;
};

// What the user asked for.
struct BatchSpec {
  batchproduction::Product Product;
  std::string Charge;  // raw text
  Milligrams FillWeight;
  int PackageCount = 0;
  Route ApplicationRoute = Route::kNone;
  std::string CorrectionFactor;
  std::string TargetContent;
  std::string Operator;
  std::string Inspection;
  std::string StorageLocation;
  std::string Notes;
  std::string Scale;
  std::optional<batchproduction::ProductTypeRef> ProductTypeRef;
  time::Time UsableUntil;  // zero: follows from the shelf life
};

// What the caller established for the creation.
struct BatchFacts {
  time::Time Now;                      // mandatory
  std::optional<time::Zone> Location;  // mandatory: the pharmacy's zone, never a UTC fallback
  time::Time ProducedAt;               // zero: Now
  int Already = 0;                     // packages sharing the daily limit already made that day
  int Sequence = 0;                    // the charge's next run sequence from the store
  shelflife::Period ShelfLife;         // the pharmacy's Defektur shelf life
  bool RequireProductType = false;     // a released product type must be attached
};

// Builds a new open batch or refuses it; stores nothing.
Result<Batch> NewBatch(const BatchSpec& spec, const BatchFacts& facts);

// The correction-factor rule: empty, or a decimal number from 0.1 to 10 ("," taken as ".").
[[nodiscard]] veltrano::Error CheckCorrectionFactor(std::string_view text);

// ---- Errors ----

inline constexpr std::string_view kCodeProductNameRequired = "batch.product_name_required";
inline constexpr std::string_view kCodeChargeRequired = "batch.charge_required";
inline constexpr std::string_view kCodeFillWeightRequired = "batch.fill_weight_required";
inline constexpr std::string_view kCodeCorrectionFactorInvalid = "batch.correction_factor_invalid";
inline constexpr std::string_view kCodeProductTypeMissing = "batch.product_type_missing";
inline constexpr std::string_view kCodeProductionDateInvalid = "batch.production_date_invalid";
inline constexpr std::string_view kCodeTotalWeightOutOfRange = "batch.total_weight_out_of_range";
inline constexpr std::string_view kCodeChargeSequenceInvalid = "batch.charge_sequence_invalid";
inline constexpr std::string_view kCodeNumberInvalid = "batch.number_invalid";
inline constexpr std::string_view kCodeAlreadyReleased = "batch.already_released";
inline constexpr std::string_view kCodeWeightCountMismatch = "batch.weight_count_mismatch";
inline constexpr std::string_view kCodeWeightInvalid = "batch.weight_invalid";
inline constexpr std::string_view kCodeNotReleased = "batch.not_released";
inline constexpr std::string_view kCodeReleaseIntegrityInvalid = "batch.release_integrity_invalid";
inline constexpr std::string_view kCodeQuantityInvalid = "batch.quantity_invalid";
inline constexpr std::string_view kCodeStockInsufficient = "batch.stock_insufficient";
inline constexpr std::string_view kCodeSoldCountNegative = "batch.sold_count_negative";
inline constexpr std::string_view kCodeNotFound = "batch.not_found";

// The package's one error value. The text serves logs; the batch API's fault mapper turns the code and
// the fields into the API error (some codes have no registered API error of their own).
class Error final : public ErrorNode, public FailureCoder {
 public:
  std::string Code;
  batchproduction::Nr Nr;
  int Expected = 0;
  int Got = 0;
  int Remaining = 0;
  veltrano::Error Cause;

  Error() = default;
  explicit Error(std::string_view code) : Code(code) {}

  std::string Message() const override;
  std::string TypeName() const override { return "*batchproduction.Error"; }
  std::vector<veltrano::Error> Causes() const override;
  std::string FailureCode() const override { return Code; }

  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose
};

// A requested usable-until date outside the allowed window.
class UsableUntilError final : public ErrorNode {
 public:
  time::Time First;
  time::Time Last;  // both carry the offset of the pharmacy's zone, in which their dates are read

  std::string Message() const override;
  std::string TypeName() const override { return "*batchproduction.UsableUntilError"; }
};

// The Code of the first Error in err's chain; empty when there is none.
std::string CodeOf(const veltrano::Error& err);

// ---- Store ----

// The application's clock.
using Clock = time::Clock;

// Given the packages already produced that day by products sharing the limit; an error aborts the
// creation.
using CreateCheck = std::function<veltrano::Error(int already)>;
using BatchChange = std::function<Result<Batch>(Batch)>;

// Sentinel of a Create under a number that is already stored.
inline const veltrano::Error kErrNumberTaken = errors::New("defektur: batch number already taken");

// Every batch of one pharmacy, as planning and fulfilment read them (the batch store).
class Shelf {
 public:
  virtual ~Shelf() = default;
  virtual Result<std::vector<Batch>> List(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// Implemented by the batch store. Every operation acts for one pharmacy.
class BatchRepository : public Shelf {
 public:
  // Inserts the batch in one transaction; inside it counts the day's packages of every other stored batch
  // whose product SharesLimitWith this one and calls check with that count. The check's error is
  // returned unchanged. A zero day, no check, an empty number or charge and a taken number are faults.
  [[nodiscard]] virtual veltrano::Error Create(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch,
                                               const production::Day& day, const CreateCheck& check) = 0;
  // Nothing when the number is not stored or empty.
  virtual Result<std::optional<Batch>> Get(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) = 0;
  // Newest creation first, ties by number descending.
  Result<std::vector<Batch>> List(const Context& ctx, const tenant::ID& pharmacy) override = 0;
  // Writes the batch under its number whatever is stored.
  [[nodiscard]] virtual veltrano::Error Save(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch) = 0;
  // Read, change and write in one transaction; an error of change is returned unchanged and stores
  // nothing. An unknown number is "batch.not_found"; a change of the number is a fault.
  virtual Result<Batch> Update(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr,
                               const BatchChange& change) = 0;
  // An unknown number is "batch.not_found".
  [[nodiscard]] virtual veltrano::Error Delete(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) = 0;
  // A reserved sequence, never given twice and above every sequence stored for the charge.
  virtual Result<int> NextBatchSequence(const Context& ctx, const tenant::ID& pharmacy, const Charge& charge) = 0;
  // The packages of the day's stored batches whose product SharesLimitWith product.
  virtual Result<int> PackagesOfProductOnDay(const Context& ctx, const tenant::ID& pharmacy, const production::Day& day,
                                             const Product& product) = 0;
};

namespace detail {
// The ASCII digits of text in their order.
std::string DigitsOf(std::string_view text);
// Lower-cased; letters and decimal digits kept, each run of anything else between them one blank.
std::string FoldProductName(std::string_view text);
}  // namespace detail

}  // namespace veltrano::batchproduction
