#include <unordered_set>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// The orders of parts in reading order; an order read twice is refused.
Result<std::vector<shop::Order>> joinParts(std::vector<std::vector<shop::Order>> parts,
                                           const std::vector<std::string>& removed) {
  std::vector<shop::Order> out;
  std::unordered_set<std::string> seen;
  for (auto& part : parts) {
    for (auto& o : part) {
      if (!seen.insert(o.Number).second) return Fail(errors::Errorf("%w: %s", kErrOfficeOrderTwice, o.Number));
      out.push_back(std::move(o));
    }
  }
  const std::unordered_set<std::string> gone(removed.begin(), removed.end());
  std::erase_if(out, [&](const shop::Order& o) { return gone.count(o.Number) > 0; });
  return out;
}

}  // namespace

Result<std::vector<shop::Order>> Partner::finishCrawl(const Context& ctx, const tenant::ID& pharmacy,
                                                      OfficeCrawl& crawl, pendingParts& pending, orderRefreshBudget&,
                                                      time::Time now) const {
  const OfficeCrawlRun run = *crawl.Next;
  const auto startOver = [&] {
    pending.drop(run.Parts);
    crawl.Next.reset();
  };
  auto lists = loadParts(ctx, pharmacy, run.Parts, pending);
  if (!lists) {
    if (unusablePart(lists.error())) {
      log::Default().Log(ctx, log::Level::Warn,
                         "Zerediva office crawl: a part of the crawl is unusable; it starts over",
                         log::Err(lists.error()));
      startOver();
    }
    return Fail(apperr::Internal(lists.error()));
  }
  auto set = joinParts(std::move(*lists), {});
  if (!set) {
    log::Default().Log(ctx, log::Level::Warn, "Zerediva office crawl: the crawl's parts disagree; it starts over",
                       log::Err(set.error()));
    startOver();
    return Fail(apperr::New(std::string(orders::kCodeSourceMismatch)).Wrap(set.error()));
  }
  OfficeCrawlBase base;
  base.Parts = run.Parts;
  base.CheckedAt = run.StartedAt;
  base.CompletedAt = now;
  base.Large = run.NeedsCatchUp;
  if (crawl.Base) {
    pending.drop(crawl.Base->Parts);
    pending.drop({crawl.Base->Overlay});
  }
  crawl.Base = std::move(base);
  crawl.Next.reset();
  return set;
}

Result<std::vector<shop::Order>> Partner::refreshBase(const Context& ctx, const tenant::ID& pharmacy,
                                                      OfficeCrawl& crawl, pendingParts& pending,
                                                      orderRefreshBudget&) const {
  OfficeCrawlBase& base = *crawl.Base;
  std::vector<std::int64_t> parts = base.Parts;
  if (base.Overlay > 0) parts.push_back(base.Overlay);
  auto lists = loadParts(ctx, pharmacy, parts, pending);
  if (!lists) return Fail(apperr::Internal(lists.error()));
  auto set = joinParts(std::move(*lists), base.Removed);
  if (!set) return Fail(apperr::Internal(set.error()));
  return set;
}

Error baseStop(const Context& ctx, OfficeCrawlBase& base, const Error& err) {
  if (!isCrawlStop(err)) return err;
  if (!errors::Is(err, kCanceled) && !errors::Is(err, kErrListingChanged)) ++base.Stalls;
  if (base.Stalls <= kStopsTolerated) return errors::Errorf("%w: %w", kErrOfficeCrawlPaused, err);
  log::Default().Log(ctx, log::Level::Warn, "Zerediva office crawl: the large set's changes keep stopping",
                     log::Int("passes", base.Stalls), log::Err(err));
  return err;
}

}  // namespace veltrano::shop
