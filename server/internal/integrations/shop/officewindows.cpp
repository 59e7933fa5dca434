#include "server/internal/integrations/shop/officewindows.h"

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/census.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {

Result<officeWindowListing> Partner::listOfficeWindow(const Context& ctx, orderRefreshBudget& budget,
                                                      std::int64_t pages, const OfficeCrawlWindow& window) const {
  PartnerOrderFilter filter;
  filter.CreatedFrom = window.From;
  filter.CreatedTo = window.To;
  filter.ReservationStatus = window.Status;
  filter.stableTotal = true;
  const bool bounded = !window.To.IsZero();
  if (bounded) filter.createdToSlack = kCreatedToSlack;
  auto listed = filteredOrders(ctx, budget, pages, filter);
  if (!listed) {
    if (const auto* tooLong = errors::As<filterTooLong>(listed.error())) {
      return officeWindowListing{{}, windowTooLong{tooLong->pages, tooLong->total}};
    }
    return Fail(listed.error());
  }
  if (!bounded) return officeWindowListing{std::move(*listed), std::nullopt};
  return officeWindowListing{createdBefore(std::move(*listed), window.To), std::nullopt};
}

Result<std::vector<OfficeCrawlWindow>> splitOfficeWindow(const OfficeCrawlWindow& window, std::int64_t pages,
                                                         time::Time runStart) {
  const time::Time end = window.To.IsZero() ? runStart : window.To;
  const time::Time& floor = OfficeFloor();
  std::vector<OfficeCrawlWindow> out;
  time::Time start = window.From;
  if (window.From.IsZero()) {
    if (!end.After(floor)) {
      return Fail(errors::Errorf("%w (%d pages of %s before %s)", kErrOfficeWindowUnsplittable, pages, window.Status,
                                 floor.FormatRFC3339()));
    }
    out.push_back({window.Status, {}, floor});
    start = floor;
  }
  if (!start.Before(end)) return out;
  auto spans = splitCreatedSpan(start, end, pages, kSplitWindowPages, kSplitMinWindow, kSplitMaxWindows);
  if (!spans) {
    return Fail(errors::Errorf("%w (%d pages of %s from %s to %s)", kErrOfficeWindowUnsplittable, pages, window.Status,
                               start.FormatRFC3339(), end.FormatRFC3339()));
  }
  for (const auto& s : *spans) out.push_back({window.Status, s.from, s.to});
  return out;
}

}  // namespace veltrano::shop
