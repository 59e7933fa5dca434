// Stock by batch: expiry texts and their state, the stock list with reservations, and the batch a
// product is filled from (first expiry, first out). Every date is read in an explicit location.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::inventory {

struct Batch {
  std::string Charge;  // batch number
  std::string Slug;
  std::string Name;
  std::string Expiry;  // as the source writes it (see ParseExpiry)
  Grams InitialGrams;
  Grams SoldGrams;
  bool StockKnown = false;
  PricePerGram EKPricePerGram;  // 0 when unknown

  friend bool operator==(const Batch&, const Batch&) = default;
};

enum class ExpiryState : std::int32_t { kUnknown = 0, kExpired = 1, kSoon = 2, kOk = 3 };
// "unknown", "expired", "soon", "ok"; any other value "unknown".
std::string ToString(ExpiryState s);

struct Expiry {
  ExpiryState State = ExpiryState::kUnknown;
  time::Time At;     // the first moment of the expiry day in the location; zero when unknown
  int DaysLeft = 0;  // whole days, rounded down; 0 when unknown

  bool Known() const { return State != ExpiryState::kUnknown; }
};

struct StockRow {
  inventory::Batch Batch;
  Grams OnHand;
  Grams Reserved;
  Grams Available;
  inventory::Expiry Expiry;
  Cents ValueEK;  // purchase value of the quantity on hand
  bool ValueKnown = false;
};

// Reservation key → quantity reserved by open orders.
using Reservations = std::unordered_map<std::string, Grams>;

// What open orders reserve per product (implemented by the shop adapters and the application layer).
class ReservationSource {
 public:
  virtual ~ReservationSource() = default;
  virtual Result<Reservations> ReservedGrams(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The expiry day's first moment: "YYYY-MM[-DD]…" (a missing day is the 28th), "M/YYYY" or "MM.YYYY"
// (the 28th), or exactly "YYYY/MM/DD". Dates the calendar would have to normalise are not read.
// A missing location is a wiring fault and panics.
std::optional<time::Time> ParseExpiry(std::string_view text, const time::Zone* location);
// 00:00 of that day in the location; nothing for a date that does not exist.
std::optional<time::Time> exactExpiryDay(int year, int month, int day, const time::Zone& location);
// The expiry state of the text at now; within soonDays days (negative counts as 0) it is soon.
Expiry ExpiryOf(std::string_view text, time::Time now, int soonDays, const time::Zone* location);
// The parsed expiry, or 9999-12-31 in the location so that unreadable expiries come last.
time::Time FillingExpiryAt(std::string_view text, const time::Zone* location);
// Stable sort, earliest filling expiry first.
void SortBatchesFEFO(std::vector<Batch>& batches, const time::Zone* location);
// The first batch in FEFO order that has anything left; its stock being known is not required.
std::optional<Batch> FillingLot(const std::vector<Batch>& batches, const time::Zone* location);
// The first non-empty of slug and name, trimmed and lower-cased.
std::string ReservationKey(std::string_view slug, std::string_view name);
// One row per batch, grouped by product in first-appearance order, each group sorted by expiry and its
// reservation booked against the earliest batches that have known stock on hand.
std::vector<StockRow> BuildStock(const std::vector<Batch>& batches, const Reservations& reservations, time::Time now,
                                 int soonDays, const time::Zone* location);
// Stable: known expiries first, earlier first; the rest keeps its order.
void SortByExpiry(std::vector<StockRow>& rows);

}  // namespace veltrano::inventory
