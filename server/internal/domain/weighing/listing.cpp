/*
 * Lists filed weighings: the history of one order, the revisions of all orders, or one row per
 * order. Each service call checks the tenant before it touches the repository. The two listings go
 * through IndexedSummaries, whose default reads all summaries and builds an index from them, and
 * they leave filtering and the limit to that index.
 */
#include <algorithm>

#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing {

void SortSummaries(std::vector<Summary>& rows) {
  // Rows equal in time and order number keep their given sequence, which a plain sort would not
  // promise.
  std::stable_sort(rows.begin(), rows.end(), [](const Summary& a, const Summary& b) {
    if (a.RecordedAt != b.RecordedAt) return a.RecordedAt > b.RecordedAt;
    // Order numbers compare as text, so "20" comes before "3".
    return a.Order < b.Order;
  });
}

Result<std::vector<weighing::Record>> Service::History(const Context& ctx, const tenant::ID& t,
                                                       const OrderNumber& number) const {
  if (auto err = requireTenant(t)) return Fail(err);
  return deps_.Protocols->History(ctx, t, number);
}

// This default builds a new index on each call, so its cost grows with the number of summaries.
Result<std::shared_ptr<const SummaryIndex>> ProtocolRepository::IndexedSummaries(const Context& ctx,
                                                                                 const tenant::ID& t) {
  auto all = Summaries(ctx, t);
  if (!all) return Fail(all.error());
  return IndexSummaries(std::move(*all));
}

Result<std::vector<Summary>> Service::Protocols(const Context& ctx, const tenant::ID& t, int limit,
                                                std::string_view query) const {
  if (auto err = requireTenant(t)) return Fail(err);
  auto index = deps_.Protocols->IndexedSummaries(ctx, t);
  // %w keeps the cause reachable for errors::Is behind the added words; History passes its error
  // on unwrapped.
  if (!index) return Fail(errors::Errorf("weighing: listing the protocol: %w", index.error()));
  return (*index)->Revisions(limit, query);
}

Result<std::vector<Summary>> Service::ProtocolOrders(const Context& ctx, const tenant::ID& t,
                                                     std::string_view query) const {
  if (auto err = requireTenant(t)) return Fail(err);
  auto index = deps_.Protocols->IndexedSummaries(ctx, t);
  if (!index) return Fail(errors::Errorf("weighing: listing the protocol: %w", index.error()));
  return (*index)->Orders(query);
}

}  // namespace veltrano::weighing
