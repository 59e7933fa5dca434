// The request budget of one background run of partner order reads: a request count, a ceiling of
// list pages, a deadline, the spacing the rate ledger asks for, and reserves for work still owed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/shoprate/ledger.h"

namespace veltrano::shop {

using Clock = std::function<time::Time()>;
using PaceFunc = std::function<Error(const Context&, time::Duration)>;

// A further list page would eat the pages or time owed to later statuses or detail reads.
inline const Error kErrListingReserved = errors::New("shop: listing budget reserved for the statuses still to come");
inline const Error kErrNoTimeForOptionalDetail = errors::New("shop: no time left for an optional detail read");

inline constexpr std::int64_t kRunRequests = 60;
inline constexpr time::Duration kRunSpan = std::chrono::seconds(75);
inline constexpr std::int64_t kRunListPages = 20;
inline constexpr time::Duration kRunForecastMargin = std::chrono::seconds(4);
// One office read: its requests and its time.
inline constexpr std::int64_t kOfficeRequests = 240;
inline constexpr time::Duration kOfficeSpan = std::chrono::seconds(300);

// What the budget asks of the rate ledger; the partner client's ledger answers it.
class rateSignals {
 public:
  virtual ~rateSignals() = default;
  virtual time::Duration Gap(time::Time at) = 0;
  virtual time::Duration Forecast(time::Time at, std::int64_t n) = 0;
};

// Owned by the one run that made it and not locked; the ledger behind it locks itself.
class orderRefreshBudget {
 public:
  // An empty ledger when rate is null; a clock is required.
  orderRefreshBudget(PaceFunc pace, Clock clock, std::shared_ptr<shoprate::Ledger> rate);
  orderRefreshBudget(PaceFunc pace, Clock clock, std::shared_ptr<rateSignals> rate);
  virtual ~orderRefreshBudget() = default;

  // Moves the deadline to ctx's deadline when that comes earlier.
  orderRefreshBudget& within(const Context& ctx);

  // One request of any kind.
  [[nodiscard]] virtual Error beforeRequest(const Context& ctx);
  // The first page of a list.
  [[nodiscard]] Error beforeListing(const Context& ctx);
  // A further page of a list while later statuses and detail reads are owed.
  [[nodiscard]] Error beforeContinuation(const Context& ctx);
  // A further page of a reservation-status list: the page reserve only, no time for detail reads.
  [[nodiscard]] Error beforeReservationContinuation(const Context& ctx);
  // A detail read the run may skip.
  [[nodiscard]] Error beforeOptionalDetail(const Context& ctx);
  // Whether n more requests fit before the deadline.
  bool affords(std::int64_t n);
  // Records how long the last handed-out request took.
  void charge();

  // Fields, in their order; callers set owed and owedDetails between gates.
  PaceFunc pace;
  std::shared_ptr<rateSignals> rate;
  std::int64_t total = 0;
  std::int64_t listing = 0;
  std::int64_t maxRequests = kRunRequests;
  std::int64_t owed = 0;
  std::int64_t owedDetails = 0;
  Clock clock;
  time::Time deadline;
  time::Duration slowest{0};
  time::Time handedOut;

 private:
  [[nodiscard]] Error continuation(const Context& ctx, std::int64_t reserve);
};

// A budget of kOfficeRequests requests ending kOfficeSpan after now on clock.
std::unique_ptr<orderRefreshBudget> newOfficeRefreshBudget(PaceFunc pace, Clock clock,
                                                           std::shared_ptr<shoprate::Ledger> rate);

// The partner client's ledger as the budget's rate signals.
std::shared_ptr<rateSignals> ledgerSignals(std::shared_ptr<shoprate::Ledger> ledger);

}  // namespace veltrano::shop
