/*
 * Finds a pharmacy's older orders in the background and hands them to the job store. StartSearch
 * puts a task on the runner; that task calls scan under a time limit and ends the job with
 * Complete or Fail. scan reads the snapshots once, groups them by status and filters each group
 * through matches.
 */
#include "server/internal/integrations/shop/search.h"

#include <map>
#include <unordered_set>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/orderadapter.h"

namespace veltrano::shop {

bool matches(std::string_view query, const shop::Order& o) {
  if (query.empty()) return true;
  return text::ToLower(o.Number).find(query) != std::string::npos ||
         text::ToLower(o.CustomerName).find(query) != std::string::npos;
}

void Search::StartSearch(const tenant::ID& tenant, std::string_view jobID, const orders::SearchFilter& filter) const {
  // The task may run after the caller has returned, so it owns copies: jobID is only a view, and
  // the copied Search shares ownership of src.
  Search self = *this;
  std::string id(jobID);
  runner->Go([self, tenant, id, filter] {
    auto [ctx, cancel] = WithTimeout(Context(), kSearchLimit);
    auto found = self.scan(ctx, tenant, id, filter.MinAgeDays, filter.Query);
    if (!found) {
      self.jobs->Fail(tenant, id, found.error());
    } else {
      self.jobs->Complete(tenant, id, std::move(*found));
    }
    cancel();
  });
}

Result<std::vector<orders::Order>> Search::scan(const Context& ctx, const tenant::ID& tenant, const std::string& jobID,
                                                std::int64_t minAgeDays, std::string_view rawQuery) const {
  const time::Time cutoff = now() - std::chrono::hours(24) * minAgeDays;
  const std::string query = text::ToLower(text::TrimSpace(rawQuery));
  if (src == nullptr) return Fail(apperr::New("partner.unreachable"));
  auto all = src->OrderSnapshots(ctx, tenant);
  if (!all) return Fail(all.error());
  const std::vector<orders::Status> statuses = orders::AllStatuses();
  // The pointers lead into *all, which must stay alive and unchanged until the loops end. Orders
  // whose status does not parse join no group and are never returned.
  std::map<orders::Status, std::vector<const shop::Order*>> groups;
  for (const shop::Order& o : *all) {
    auto s = orders::ParseStatus(o.Status);
    if (s) groups[*s].push_back(&o);
  }
  std::vector<orders::Order> results;
  results.reserve(50);
  std::unordered_set<std::string> seen;
  std::int64_t done = 0;
  for (orders::Status s : statuses) {
    if (Error err = ctx.Err()) return Fail(err);
    for (const shop::Order* o : groups[s]) {
      // A number counts as seen before the age and query checks, so a first copy that fails them
      // also shuts out later copies.
      if (o->Number.empty() || !seen.insert(o->Number).second) continue;
      if (o->CreatedAt.IsZero() || !o->CreatedAt.Before(cutoff) || !matches(query, *o)) continue;
      auto converted = orderOf(*o);
      if (!converted) continue;
      results.push_back(std::move(*converted));
    }
    ++done;
    const orders::SearchProgress progress{done, static_cast<std::int64_t>(statuses.size()),
                                          static_cast<std::int64_t>(results.size())};
    // When Report returns false the scan ends with kCanceled and the orders found so far are
    // dropped.
    if (!jobs->Report(tenant, jobID, progress)) return Fail(kCanceled);
  }
  return results;
}

}  // namespace veltrano::shop
