/*
 * Stands in front of another order source: reads go on to src, while status writes are answered
 * here. Optional capabilities are looked up on src at each call, and a missing one gives an empty
 * success, a fallback or an error, depending on the method. The two free office helpers accept a
 * wrapped or a plain source. Given a wrapper, they enter its refresh method, which calls the
 * helper again with src, so the call works its way inwards.
 */
#include "server/internal/integrations/shop/testmode.h"

#include <string>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/mutationgate.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// Casts sideways from OrderSource to an interface the object may also implement. The result is
// null when it does not, or when src is null. The pointer owns nothing and is valid only while src
// keeps the object alive.
template <class Capability>
const Capability* offeredBy(const std::shared_ptr<OrderSource>& src) {
  return dynamic_cast<const Capability*>(src.get());
}

Error cold() { return apperr::New("data.snapshot_cold"); }

}  // namespace

// Takes off one layer only: a wrapper inside a wrapper comes back still wrapped. The result shares
// ownership, so it may outlive the wrapper.
std::shared_ptr<OrderSource> unwrapTestMode(const std::shared_ptr<OrderSource>& src) {
  if (const auto* wrapper = dynamic_cast<const testModeSource*>(src.get())) return wrapper->src;
  return src;
}

OfficeRowsRead refreshOfficeOrdersOf(const std::shared_ptr<OrderSource>& src, const Context& ctx,
                                     const tenant::ID& pharmacy, const OfficeReadFunc& read) {
  if (const auto* observing = offeredBy<officeObservationRefresh>(src))
    return observing->RefreshOfficeOrders(ctx, pharmacy, read);
  // Reached only when src has no observation refresh. The callback is then run directly, so a
  // missing one becomes an error result before the call.
  if (!read) return {{}, apperr::Internal(kErrMutationCallbackMissing)};
  return read(ctx);
}

// Tries the strongest refresh first: complete refresh, then observation refresh, then the bare
// read. A source with neither capability still gets its rows through the callback.
OfficeRowsRead refreshCompleteOfficeOrdersOf(const std::shared_ptr<OrderSource>& src, const Context& ctx,
                                             const tenant::ID& pharmacy, const OfficeReadFunc& read) {
  if (const auto* complete = offeredBy<completeOfficeRefresh>(src))
    return complete->RefreshCompleteOfficeOrders(ctx, pharmacy, read);
  return refreshOfficeOrdersOf(src, ctx, pharmacy, read);
}

Result<shop::Order> testModeSource::Order(const Context& ctx, const tenant::ID& pharmacy,
                                          std::string_view number) const {
  // A wrapper serves one pharmacy. The check comes before src is asked, so another tenant's
  // request ends here with an error.
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  return src->Order(ctx, pharmacy, number);
}

Result<std::vector<shop::Order>> testModeSource::OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                                orders::Status status, const ListQuery& query) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  return src->OrdersByStatus(ctx, pharmacy, status, query);
}

// The context and order number are unnamed because nothing is looked up. A settable target
// therefore succeeds even for an order that does not exist.
Result<StatusOutcome> testModeSource::SetStatus(const Context&, const tenant::ID& pharmacy, std::string_view,
                                                const StatusWrite& write) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  // Refusals still apply in test mode: kConfirmed, for instance, yields the not-settable code with
  // kErrCannotWriteStatus wrapped inside, so callers can check the code or the cause.
  if (!orders::IsSettable(write.To))
    return Fail(apperr::New(std::string(orders::kCodeStatusNotSettable)).Wrap(kErrCannotWriteStatus));
  StatusOutcome out;
  out.Updated = true;
  out.Simulated = true;
  return out;
}

Error testModeSource::InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) {
  if (Error err = RequireTenant(owner, pharmacy)) return err;
  // offeredBy does not fit here because it returns a pointer to const, and InvalidateOrders
  // changes the object.
  auto invalidator = std::dynamic_pointer_cast<orders::OrderInvalidator>(src);
  // A source that cannot invalidate counts as success, so callers need not know what is wrapped.
  if (invalidator == nullptr) return Error();
  return invalidator->InvalidateOrders(ctx, pharmacy);
}

Result<shop::Order> testModeSource::LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                               std::string_view number) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const auto* local = offeredBy<LocalOrderDetails>(src);
  // Without local reads the answer is the cold-snapshot error. There is no fallback to src->Order,
  // which would turn a local read into an ordinary one.
  if (local == nullptr) return Fail(cold());
  return local->LocalOrder(ctx, pharmacy, number);
}

Result<shop::Order> testModeSource::LocalOrderIncludingPending(const Context& ctx, const tenant::ID& pharmacy,
                                                               std::string_view number) const {
  // The capability is looked up before the tenant check because LocalOrder makes that check
  // itself. Either path has checked the owner before src is asked.
  const auto* local = offeredBy<PendingLocalOrderDetails>(src);
  if (local == nullptr) return LocalOrder(ctx, pharmacy, number);
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  return local->LocalOrderIncludingPending(ctx, pharmacy, number);
}

Result<std::vector<shop::Order>> testModeSource::LocalReservationOrders(const Context& ctx,
                                                                        const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const auto* local = offeredBy<LocalOrderDetails>(src);
  // An error and not an empty list, which would read as a pharmacy without reservations.
  if (local == nullptr) return Fail(cold());
  return local->LocalReservationOrders(ctx, pharmacy);
}

Result<std::vector<shop::Order>> testModeSource::OrderSnapshots(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const auto* snapshots = offeredBy<orderSnapshotSource>(src);
  // Missing snapshots are a failure too, but with a different code from the local reads above;
  // callers that tell the codes apart depend on this.
  if (snapshots == nullptr) return Fail(apperr::New("partner.unreachable"));
  return snapshots->OrderSnapshots(ctx, pharmacy);
}

Error testModeSource::RefreshCachedReads(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return err;
  const auto* refresher = offeredBy<cachedReadRefresher>(src);
  if (refresher == nullptr) return Error();
  return refresher->RefreshCachedReads(ctx, pharmacy);
}

// Takes no pharmacy, so there is no owner to check.
time::Duration testModeSource::CacheWindow() const {
  const auto* cached = offeredBy<CachedReads>(src);
  return cached == nullptr ? time::Duration::zero() : cached->CacheWindow();
}

Result<std::vector<time::Time>> testModeSource::FetchTimes(const Context& ctx, const tenant::ID& pharmacy) const {
  const auto* cached = offeredBy<CachedReads>(src);
  if (cached == nullptr) return std::vector<time::Time>();
  return cached->FetchTimes(ctx, pharmacy);
}

OfficeRowsRead testModeSource::RefreshCompleteOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                           const OfficeReadFunc& read) const {
  if (Error err = RequireTenant(owner, pharmacy)) return {{}, err};
  // Passing src, not this wrapper, is what ends the recursion: the helper would otherwise find
  // this same method again.
  return refreshCompleteOfficeOrdersOf(src, ctx, pharmacy, read);
}

OfficeRowsRead testModeSource::RefreshOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                   const OfficeReadFunc& read) const {
  if (Error err = RequireTenant(owner, pharmacy)) return {{}, err};
  return refreshOfficeOrdersOf(src, ctx, pharmacy, read);
}

Result<OfficeCrawlProgress> testModeSource::OfficeCrawlProgress(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const auto* reader = offeredBy<officeCrawlProgressReader>(src);
  // The shop:: prefix is needed because the method of the same name hides the type inside the
  // class. The value returned is a default-constructed progress.
  if (reader == nullptr) return shop::OfficeCrawlProgress{};
  return reader->OfficeCrawlProgress(ctx, pharmacy);
}

Error testModeSource::ContinueReservations(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return err;
  const auto* continuation = offeredBy<reservationContinuation>(src);
  // Nothing to continue is a success, so a caller may ask for this with any source.
  if (continuation == nullptr) return Error();
  return continuation->ContinueReservations(ctx, pharmacy);
}

Result<std::optional<analytics::ReservationProgress>> testModeSource::ReservationProgress(
    const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const auto* reader = offeredBy<reservationProgressReader>(src);
  // Success with an empty optional means that the source reports no progress; a failed read
  // arrives as an error instead.
  if (reader == nullptr) return std::optional<analytics::ReservationProgress>();
  return reader->ReservationProgress(ctx, pharmacy);
}

}  // namespace veltrano::shop
