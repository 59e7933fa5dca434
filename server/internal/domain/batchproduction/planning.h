// Planning orders onto released batches: which packages of which batches on the shelf could serve an
// order, first expiring first, and the figures of the batch list. A plan is advice: planning changes no
// batch and books nothing; the fulfilment ledger books.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/production/production.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::batchproduction {

inline constexpr std::string_view kCodePlanNoItems = "batch.plan_no_items";
inline constexpr std::string_view kCodePlanInvalidItem = "batch.plan_invalid_item";
inline constexpr std::string_view kCodePlanWeighed = "batch.plan_weighed";
inline constexpr std::string_view kCodePlanNoMatch = "batch.plan_no_match";
inline constexpr std::string_view kCodePlanReleaseIntegrityInvalid = "batch.plan_release_integrity_invalid";
inline constexpr std::string_view kCodePlanInsufficientStock = "batch.plan_insufficient_stock";
inline constexpr std::string_view kCodePlanAmbiguousProduct = "batch.plan_ambiguous_product";
inline constexpr std::string_view kCodePlanDeclined = "batch.plan_declined";
inline constexpr std::string_view kCodeOrderNotFound = "batch.order_not_found";

// One line of an order as the order source delivers it.
struct OrderItem {
  std::string Name;
  std::string PZN;
  std::string ProductID;
  std::string ProductKey;
  Milligrams Grams;  // the prescribed amount

  friend bool operator==(const OrderItem&, const OrderItem&) = default;
};

class PlanOrder;

namespace detail {

// A line still to plan of an order whose weighing was filed: where it stands in the order and the
// batch it was filled from.
struct FilledLine {
  int Line = 0;  // counted from 1
  Nr Preferred;
};

// Set only by the fulfilment for orders whose weighing protocol was filed.
struct FillingRecord {
  std::vector<FilledLine> Lines;  // one per item of the plan order
  bool Weighed = false;           // some line of the order was weighed from other goods
};

struct PlanOrderAccess;

}  // namespace detail

// An order to plan.
class PlanOrder {
 public:
  std::string Number;
  std::vector<OrderItem> Items;

 private:
  friend struct detail::PlanOrderAccess;
  std::optional<detail::FillingRecord> filling_;
};

// Packages of one batch assigned to one line.
struct Match {
  batchproduction::Nr Nr;
  std::string StorageLocation;
  std::string Name;  // the batch's product name
  int Line = 0;      // counted from 1
  int Packages = 0;
  int Remaining = 0;  // packages of the batch still unplanned in this pass after the take

  friend bool operator==(const Match&, const Match&) = default;
};

struct OrderPlan {
  std::string Number;
  bool Covered = false;
  std::vector<Match> Matches;  // in line order, within a line in drawing order
  std::string Code;            // empty, or the first refusal

  // Not covered, but with at least one match.
  bool Partial() const { return !Covered && !Matches.empty(); }
};

struct Customer {
  std::string FirstName;
  std::string LastName;

  // Both parts trimmed and joined by one blank; a missing part leaves no stray blank.
  std::string FullName() const;

  friend bool operator==(const Customer&, const Customer&) = default;
};

// A plan for the coverage view, with the order's customer.
struct CoverageOrder : OrderPlan {
  batchproduction::Customer Customer;
};

// Which of the asked orders the pharmacy declined to serve from batches.
class DeclineReader {
 public:
  virtual ~DeclineReader() = default;
  virtual Result<std::set<std::string>> DeclinedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                       const std::vector<std::string>& orderNumbers) = 0;
};

struct ProductQuota {
  std::string Key;  // the product's limit key
  std::string Name;
  std::string PZN;  // of the day's first batch under the key
  int Produced = 0;
  int Remaining = 0;  // what the daily limit still allows, across keys that share it

  friend bool operator==(const ProductQuota&, const ProductQuota&) = default;
};

struct BatchSummary {
  int Total = 0;
  int Open = 0;
  int Released = 0;  // released batches whose release allows use
  int Stock = 0;     // unsold packages of verified batches not expired
  int Expired = 0;   // unsold packages of verified batches that are expired
  int Sold = 0;
  production::Day Day;
  int Runs = 0;
  int Produced = 0;
  std::vector<ProductQuota> Products;  // in order of first appearance
};

// One plan per order, in the order given. Each order sees only the stock the earlier ones left.
std::vector<OrderPlan> PlanOrders(const tenant::ID& pharmacy, const std::vector<PlanOrder>& orders,
                                  const std::vector<Batch>& batches, const Verifiers& verifiers, time::Time now);

// As PlanOrders, but orders declined for batch fulfilment take no stock and read "batch.plan_declined".
// Fails only with the decline reader's error.
Result<std::vector<OrderPlan>> PlanOrdersRespectingDeclines(const Context& ctx, const tenant::ID& pharmacy,
                                                            const std::vector<PlanOrder>& orders,
                                                            DeclineReader& declines, const std::vector<Batch>& batches,
                                                            const Verifiers& verifiers, time::Time now);

// The figures of the batch list for one production day.
BatchSummary Summarise(const tenant::ID& pharmacy, const std::vector<Batch>& batches, const production::Day& day,
                       const Verifiers& verifiers, time::Time now);

namespace detail {

// The product identity an order line or a batch is recognised by; any text may be empty.
struct Identity {
  std::string PZN;  // digits only
  std::string ID;
  std::string Key;   // lower case
  std::string Name;  // folded
};

std::optional<Identity> IdentityOfLine(const OrderItem& item);
Identity IdentityOfProduct(const Product& product);
bool Matches(const Identity& line, const Identity& batch);

struct PlanOrderAccess {
  static const std::optional<FillingRecord>& Filling(const PlanOrder& o) { return o.filling_; }
  static void SetFilling(PlanOrder& o, FillingRecord f) { o.filling_ = std::move(f); }
};

}  // namespace detail

}  // namespace veltrano::batchproduction
