/*
 * Picks out of a refresh report the statuses that were not loaded or were cut short, and holds the
 * last report that attempted at least one status. Writing and reading take the same mutex, and
 * readers get a copy, so a later refresh cannot change a report already handed out.
 */
#include "server/internal/integrations/shop/coverage.h"

#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

template <class Pred>
std::vector<orders::Status> statusesWhere(const std::vector<OrderCoverage>& coverage, Pred&& pred) {
  std::vector<orders::Status> out;
  for (const auto& c : coverage)
    if (pred(c)) out.push_back(c.Status);
  return out;
}

}  // namespace

std::vector<orders::Status> OrderRefreshReport::Missing() const {
  return statusesWhere(Coverage, [](const OrderCoverage& c) { return !c.Loaded; });
}

std::vector<orders::Status> OrderRefreshReport::Truncated() const {
  return statusesWhere(Coverage, [](const OrderCoverage& c) { return c.Truncated; });
}

void lastCoverage::remember(const OrderRefreshReport& r) {
  if (r.Coverage.empty()) return;
  std::lock_guard lock(mu);
  report = r;
}

std::pair<OrderRefreshReport, bool> lastCoverage::read() const {
  std::lock_guard lock(mu);
  if (!report) return {OrderRefreshReport{}, false};
  return {*report, true};
}

std::pair<OrderRefreshReport, bool> Partner::LastOrderCoverage(const tenant::ID& pharmacy) const {
  // A true result is the refusal: a foreign pharmacy gets the same answer as one without a report.
  if (RequireTenant(owner, pharmacy)) return {OrderRefreshReport{}, false};
  return coverage->read();
}

}  // namespace veltrano::shop
