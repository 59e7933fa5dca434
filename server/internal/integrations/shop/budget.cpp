/*
 * Decides whether a run may send its next partner request and keeps the counts and times behind
 * that decision. Requests are handed out only by beforeRequest, which charges the previous
 * request, checks the ceiling and the deadline, waits out the ledger's gap and then counts; the
 * other gates add their own checks before it. Call one gate before each request, because the time
 * between hand-outs feeds the next forecast.
 */
#include "server/internal/integrations/shop/budget.h"

#include <algorithm>
#include <utility>

#include "server/internal/apperr/apperr.h"

namespace veltrano::shop {
namespace {

class ledgerRate final : public rateSignals {
 public:
  explicit ledgerRate(std::shared_ptr<shoprate::Ledger> ledger) : ledger_(std::move(ledger)) {}
  time::Duration Gap(time::Time at) override { return ledger_->Gap(at); }
  time::Duration Forecast(time::Time at, std::int64_t n) override { return ledger_->Forecast(at, n); }

 private:
  std::shared_ptr<shoprate::Ledger> ledger_;
};

Error spent() { return apperr::New("data.run_budget_spent"); }

}  // namespace

std::unique_ptr<orderRefreshBudget> newOfficeRefreshBudget(PaceFunc pace, Clock clock,
                                                           std::shared_ptr<shoprate::Ledger> rate) {
  auto budget = std::make_unique<orderRefreshBudget>(std::move(pace), std::move(clock), std::move(rate));
  budget->maxRequests = kOfficeRequests;
  // Replaces the kRunSpan deadline set by the constructor. The page ceiling is not raised and
  // stays at kRunListPages.
  budget->deadline = budget->clock() + kOfficeSpan;
  return budget;
}

std::shared_ptr<rateSignals> ledgerSignals(std::shared_ptr<shoprate::Ledger> ledger) {
  if (ledger == nullptr) ledger = std::make_shared<shoprate::Ledger>();
  return std::make_shared<ledgerRate>(std::move(ledger));
}

orderRefreshBudget::orderRefreshBudget(PaceFunc pace, Clock clock, std::shared_ptr<shoprate::Ledger> rate)
    : orderRefreshBudget(std::move(pace), std::move(clock), ledgerSignals(std::move(rate))) {}

orderRefreshBudget::orderRefreshBudget(PaceFunc pace, Clock clock, std::shared_ptr<rateSignals> rate)
    : pace(std::move(pace)), rate(rate ? std::move(rate) : ledgerSignals(nullptr)), clock(std::move(clock)) {
  // The parameter of the same name has been moved from, so the member must be called.
  deadline = this->clock() + kRunSpan;
}

orderRefreshBudget& orderRefreshBudget::within(const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    // The context counts on the steady clock, the budget on its own; the time left carries over.
    const time::Time at = clock() + std::chrono::duration_cast<time::Duration>(*d - veltrano::Clock::now());
    if (at < deadline) deadline = at;
  }
  return *this;
}

// Work the caller does after a request counts towards its duration too. The value only grows, and
// nothing is measured before the first hand-out.
void orderRefreshBudget::charge() {
  if (handedOut.IsZero()) return;
  slowest = std::max(slowest, clock() - handedOut);
}

bool orderRefreshBudget::affords(std::int64_t n) {
  if (n <= 0) return true;
  const time::Time at = clock();
  // Takes the more pessimistic of the ledger's forecast and the slowest request so far. With
  // slowest at 3 s and no higher forecast, two requests need 2 x 3 + 4 = 10 s.
  const time::Duration need = std::max(rate->Forecast(at, n), n * slowest) + kRunForecastMargin;
  return !(at + need > deadline);
}

Error orderRefreshBudget::beforeRequest(const Context& ctx) {
  charge();
  if (total >= maxRequests || !affords(1)) return spent();
  if (const time::Duration gap = rate->Gap(clock()); gap > time::Duration::zero()) {
    if (Error err = pace(ctx, gap)) return err;
  }
  // Counted only after the wait, so a failed pace costs nothing; reading the clock here keeps the
  // wait out of the request's duration.
  ++total;
  handedOut = clock();
  return Error();
}

Error orderRefreshBudget::beforeListing(const Context& ctx) {
  if (listing >= kRunListPages) return spent();
  if (Error err = beforeRequest(ctx)) return err;
  ++listing;
  return Error();
}

Error orderRefreshBudget::continuation(const Context& ctx, std::int64_t reserve) {
  charge();
  // The pages owed and this one must fit under the ceiling: with 5 owed, 14 used pages pass (20)
  // and 15 do not (21). beforeListing can still refuse with the spent error.
  if (listing + owed + 1 <= kRunListPages && affords(reserve)) return beforeListing(ctx);
  return kErrListingReserved;
}

Error orderRefreshBudget::beforeContinuation(const Context& ctx) { return continuation(ctx, owed + owedDetails + 1); }

Error orderRefreshBudget::beforeReservationContinuation(const Context& ctx) { return continuation(ctx, 1); }

Error orderRefreshBudget::beforeOptionalDetail(const Context& ctx) {
  // Time is checked first so that its shortage gets its own error; a used-up request count still
  // returns the spent error.
  charge();
  if (!affords(1)) return kErrNoTimeForOptionalDetail;
  return beforeRequest(ctx);
}

}  // namespace veltrano::shop
