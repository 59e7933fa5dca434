// Fulfilment of orders from Defektur batches: the ledger that books an order's packages out of their
// batches exactly once (or records that the pharmacy declined to serve it from batches), and the service
// that classifies orders for the coverage view and books one order that left the pharmacy.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/planning.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::batchproduction {

inline constexpr std::string_view kCodeOrderNumberInvalid = "batch.order_number_invalid";
inline constexpr std::string_view kCodeClassifyRequestInvalid = "batch.classify_request_invalid";
inline constexpr std::string_view kCodeAllocationsInvalid = "batch.allocations_invalid";
inline constexpr std::string_view kCodeOrderSourceMismatch = "batch.order_source_mismatch";
inline constexpr std::string_view kCodeOrderNotFulfilled = "batch.order_not_fulfilled";

inline constexpr int kMaxClassify = 20;
inline constexpr int kMaxAllocations = 100;
inline constexpr int kMaxAllocationPackages = 100;

// Returned by order sources that do not have the order.
inline const veltrano::Error kErrOrderNotFound = errors::New("defektur: the order source does not have that order");
// Returned by a commit when a marker already exists under its key.
inline const veltrano::Error kErrFulfilmentApplied = errors::New("defektur: fulfilment already applied");
// Returned by a commit when a batch changed between reading and committing.
inline const veltrano::Error kErrStockMoved =
    errors::New("defektur: the stock moved under this commit; read and commit again");

// The lower-case hex SHA-256 of the trimmed order number; the number itself is never stored.
class FulfilmentKey {
 public:
  FulfilmentKey() = default;
  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  friend bool operator==(const FulfilmentKey&, const FulfilmentKey&) = default;
  friend auto operator<=>(const FulfilmentKey&, const FulfilmentKey&) = default;

 private:
  explicit FulfilmentKey(std::string text) : text_(std::move(text)) {}
  friend Result<FulfilmentKey> NewFulfilmentKey(std::string_view orderNumber);

  std::string text_;
};

// Trimmed, 1 to 128 bytes, no control character, DEL, U+2028 or U+2029; else "batch.order_number_invalid".
Result<FulfilmentKey> NewFulfilmentKey(std::string_view orderNumber);

struct Allocation {
  batchproduction::Nr Nr;
  int Packages = 0;

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// The stored marker of one order: a booking, or a decline without allocations.
struct FulfilmentRecord {
  FulfilmentKey Key;
  time::Time AppliedAt;
  std::vector<Allocation> Allocations;
  bool Declined = false;

  friend bool operator==(const FulfilmentRecord&, const FulfilmentRecord&) = default;
};

// The marker, with the batches as the ledger expects them after the booking.
struct FulfilmentCommit {
  FulfilmentRecord Record;
  std::vector<Batch> Batches;
};

struct FulfilmentResult {
  bool AlreadyApplied = false;  // a marker existed before this call
  time::Time AppliedAt;
  std::vector<Allocation> Allocations;

  friend bool operator==(const FulfilmentResult&, const FulfilmentResult&) = default;
};

// An order as an order source delivers it.
struct SourceOrder {
  std::string Number;
  orders::Status Status = orders::Status::kNone;
  batchproduction::Customer Customer;
  std::vector<OrderItem> Items;
};

// Implemented by the batch store. Every operation acts for one pharmacy.
class FulfilmentRepository {
 public:
  virtual ~FulfilmentRepository() = default;

  virtual Result<std::optional<FulfilmentRecord>> Marker(const Context& ctx, const tenant::ID& pharmacy,
                                                         const FulfilmentKey& key) = 0;
  // The markers that exist among the keys, by key text.
  virtual Result<std::map<std::string, FulfilmentRecord>> Markers(const Context& ctx, const tenant::ID& pharmacy,
                                                                  const std::vector<FulfilmentKey>& keys) = 0;
  // The stored batches among the numbers, by number text.
  virtual Result<std::map<std::string, Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                       const std::vector<Nr>& numbers) = 0;
  // In one transaction: creates the marker (kErrFulfilmentApplied, wrapped, when one exists) and applies
  // every allocation to its stored batch (SoldCount + packages, UpdatedAt = AppliedAt), refusing
  // "batch.stock_insufficient" when fewer are left. A concurrent change of a batch is kErrStockMoved
  // (wrapped); an empty key is "batch.order_number_invalid". On any failure nothing is stored.
  [[nodiscard]] virtual veltrano::Error Commit(const Context& ctx, const tenant::ID& pharmacy,
                                               const FulfilmentCommit& commit) = 0;
};

// The authoritative current order from the partner platform; kErrOrderNotFound when it lacks it.
class OrderSource {
 public:
  virtual ~OrderSource() = default;
  virtual Result<SourceOrder> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) = 0;
};

// The order from the locally stored order details: fast, possibly older; kErrOrderNotFound when it lacks it.
class PreviewOrderSource {
 public:
  virtual ~PreviewOrderSource() = default;
  virtual Result<SourceOrder> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) = 0;
};

// For each given order whose weighing protocol was filed, the batch text of every line of its latest
// protocol record, in line order (empty for a line without one). Orders without one are absent.
class FillingRecords {
 public:
  virtual ~FillingRecords() = default;
  virtual Result<std::map<std::string, std::vector<std::string>>> FilledBatches(
      const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& orderNumbers) = 0;
};

// Records per order which packages were booked. Holds no state: exactly once rests on the repository.
class Ledger final : public DeclineReader {
 public:
  Ledger(std::shared_ptr<Clock> clock, std::shared_ptr<FulfilmentRepository> repository, Verifiers verifiers)
      : clock_(std::move(clock)), repository_(std::move(repository)), verifiers_(std::move(verifiers)) {}

  // The order's marker; nothing when the order is still open.
  Result<std::optional<FulfilmentResult>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                              std::string_view orderNumber);
  // Books the allocations once; an existing marker is returned as it is, whatever is given now.
  Result<FulfilmentResult> Apply(const Context& ctx, const tenant::ID& pharmacy, std::string_view orderNumber,
                                 const std::vector<Allocation>& allocations);
  // Records that the order is not served from batches; true when it was already booked (no effect then).
  Result<bool> Decline(const Context& ctx, const tenant::ID& pharmacy, std::string_view orderNumber);
  // Every given spelling whose order was declined; numbers that form no key are skipped.
  Result<std::set<std::string>> DeclinedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                               const std::vector<std::string>& orderNumbers) override;

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<FulfilmentRepository> repository_;
  Verifiers verifiers_;
};

struct FulfilmentDeps {
  std::shared_ptr<batchproduction::Shelf> Shelf;
  std::shared_ptr<batchproduction::Ledger> Ledger;
  std::shared_ptr<PreviewOrderSource> Preview;
  std::shared_ptr<OrderSource> Source;
  std::shared_ptr<FillingRecords> Fillings;
  batchproduction::Verifiers Verifiers;  // may be empty
  std::shared_ptr<batchproduction::Clock> Clock;
};

class Fulfilment {
 public:
  // Coverage of up to 20 orders for the coverage view, declines respected.
  Result<std::vector<CoverageOrder>> Classify(const Context& ctx, const tenant::ID& pharmacy,
                                              const std::vector<std::string>& orderNumbers) const;
  // Books one order that left the pharmacy; a repeated call returns the first booking or the decline.
  Result<FulfilmentResult> Fulfil(const Context& ctx, const tenant::ID& pharmacy, std::string_view orderNumber) const;

 private:
  explicit Fulfilment(FulfilmentDeps deps) : d_(std::move(deps)) {}
  friend Result<Fulfilment> NewFulfilment(FulfilmentDeps deps);

  FulfilmentDeps d_;
};

// Every dependency but the verifiers is required.
Result<Fulfilment> NewFulfilment(FulfilmentDeps deps);

namespace detail {
// Allocations of one number added up, in first-seen order, within the ledger's bounds.
Result<std::vector<Allocation>> NormaliseAllocations(const std::vector<Allocation>& allocations);
}  // namespace detail

}  // namespace veltrano::batchproduction
