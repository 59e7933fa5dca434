// Status writes that keep the caches truthful: the order is marked pending before the write, and
// afterwards the mark is released when the outcome is certain, or the order is read back and the read
// decides whether the write landed, was refused, or is still uncertain and reconciled later.
#include <array>
#include <string>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/shop/orderobserve.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// Each value is the pause after one failed attempt, so four pauses allow five attempts: one at
// once, then after 2, 5, 15 and 30 seconds, 52 seconds of waiting in all.
constexpr std::array<time::Duration, 4> kReconcilePauses = {2s, 5s, 15s, 30s};
constexpr auto kReconcileAttemptLimit = 30s;

// The state of one write while it is settled.
struct orderWrite {
  const Partner& partner;
  tenant::ID tenant;
  std::string number;
  StatusWrite write;
  // Empty when there was no cached listing to mark. releasePending and adopt dereference it, so
  // run must return before reaching them in that case.
  std::optional<orderStatusPatch> patch;
  // The order as cached before the write; settleByRead compares the read-back with its status and
  // identity.
  shop::Order observed;
  bool landed = false;
  bool cachePending = false;
  bool reconcileLater = false;

  // Nothing is sent unless markPending succeeds. After fn has answered, the mark is either
  // released without a read, left for a later reconciliation, or handed to settleByRead.
  Error run(const Context& ctx, const OrderReadModel::WriteFunc& fn) {
    if (Error err = markPending(ctx)) return err;
    Error err = fn(ctx);
    // fn reports that nothing went out, so the old status still holds and no read is needed to
    // release the mark.
    if (customermail::IsUnsent(err)) {
      if (patch) {
        if (Error failed = releasePending(ctx, err)) return failed;
        cachePending = false;
      }
      return err;
    }
    if (!patch) return err;
    // An unknown target counts as a move even when it equals From, because equality of unknown
    // values proves nothing about the order.
    const bool moves = write.To != write.From || !orders::IsKnown(write.To);
    if (moves) {
      // Only a success may skip the read here; a failed write is read back even under a deferring
      // context. The stored mark stays although cachePending is reported as false.
      if (!err && orders::CacheRefreshDeferred(ctx)) {
        partner.deferReconciliation(number);
        cachePending = false;
        reconcileLater = true;
        return Error();
      }
      return settleByRead(ctx, err);
    }
    // The same status: nothing can have moved.
    if (Error failed = releasePending(ctx, err)) return failed;
    cachePending = false;
    return err;
  }

  // An order left over from an earlier deferral is caught up first. If it is still marked after
  // that, it is refused at once; an order that was not deferred gets one reconciliation and a
  // second try.
  Error markPending(const Context& ctx) {
    auto [caughtUp, err] = partner.catchUp(ctx, tenant, number);
    if (err) return err;
    auto prepared = partner.prepareOrderObservation(ctx, tenant, number, false);
    if (!prepared && apperr::HasCode(prepared.error(), "order.status_pending") && !caughtUp) {
      if (Error failed = partner.reconcileIfPending(ctx, tenant, number).second) return failed;
      prepared = partner.prepareOrderObservation(ctx, tenant, number, false);
    }
    if (!prepared) return prepared.error();
    patch = std::move(prepared->patch);
    observed = std::move(prepared->cached);
    if (patch) {
      // The mark must be stored before fn runs: if saving fails, the write is abandoned, so no
      // sent write goes without its mark.
      if (Error failed = partner.saveOrderChange(ctx, tenant, *patch, observed)) return apperr::Internal(failed);
    }
    cachePending = true;
    return Error();
  }

  // Needs a patch. Callers clear cachePending only after this succeeds, so a failed save still
  // reports the cache as pending and carries the write's own error along.
  Error releasePending(const Context& ctx, const Error& err) {
    markOrderPending(*patch, number, false);
    observed.StatusPending = false;
    if (Error failed = partner.saveOrderChange(ctx, tenant, *patch, observed))
      return errors::Join({err, apperr::Internal(failed)});
    return Error();
  }

  // Even a refusal gives way to a read that shows the target status: with a matching identity the
  // order is adopted and fn's error is dropped.
  Error settleByRead(const Context& ctx, const Error& err) {
    auto read = partner.Order(ctx, tenant, number);
    const bool sameNumber = read && read->Number == number;
    const bool unchanged = sameNumber && read->Status == observed.Status && !orderIdentityConflicts(*read, observed);
    // A refusal already says the write was not applied, so a failed read does not put it in doubt.
    // A third status or another identity does, and the mark stays.
    if (errors::Is(err, kErrStatusWriteNotApplied) && (!read || unchanged)) {
      if (Error failed = releasePending(ctx, err)) return failed;
      cachePending = false;
      return err;
    }
    const bool confirms = sameNumber && read->Status == orders::String(write.To);
    if (!confirms) {
      // Only a reported success earns a background series. After an error the mark simply stays
      // for later passes.
      if (!err) {
        partner.deferReconciliation(number);
        reconcileLater = true;
      }
      return err;
    }
    if (orderIdentityConflicts(*read, observed)) return err;
    // The platform shows the target status: the write landed, whatever fn answered.
    adopt(ctx, std::move(*read));
    return Error();
  }

  void adopt(const Context& ctx, shop::Order read) {
    completeIdentity(read, observed);
    landed = true;
    // Without a cached list for the target status there is nowhere to put the order; landed is
    // already true, and cachePending stays true.
    if (!patch->listings.contains(write.To)) return;
    read.StatusPending = false;
    read.LinesReadAt = partner.now();
    replaceChangedOrder(*patch, read);
    // A failed save does not undo a landed write, so it is reported as a pending cache and not as
    // an error.
    cachePending = static_cast<bool>(partner.saveOrderChange(ctx, tenant, *patch, read));
  }
};

}  // namespace

MutationOutcome Partner::mutateOneOrder(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                        const OrderReadModel::WriteFunc& fn, const StatusWrite& write) const {
  if (Error err = RequireTenant(owner, pharmacy)) return {false, false, err};
  if (!fn) return {false, false, apperr::Internal(kErrMutationCallbackMissing)};
  orderWrite w{*this, pharmacy, number, write, std::nullopt, shop::Order{}};
  const Error err = orderMutations->do_(ctx, [&] { return w.run(ctx, fn); });
  // Started only after the gate's work has returned, because each reconciliation attempt enters
  // the same gate.
  if (w.reconcileLater) startReconciliation(pharmacy, number);
  return {w.landed, w.cachePending, err};
}

// The flag says that the order had been deferred, whereas the flag of reconcileIfPending says that
// it is still pending.
std::pair<bool, Error> Partner::catchUp(const Context& ctx, const tenant::ID& pharmacy,
                                        const std::string& number) const {
  if (!takeDeferred(number)) return {false, Error()};
  return {true, reconcileIfPending(ctx, pharmacy, number).second};
}

std::pair<bool, Error> Partner::reconcileIfPending(const Context& ctx, const tenant::ID& pharmacy,
                                                   const std::string& number) const {
  auto changes = pendingOrderChanges(ctx, pharmacy);
  if (!changes) return {false, changes.error()};
  if (!changes->patch) return {false, Error()};
  for (const shop::Order& o : changes->pending) {
    if (o.Number == number) return reconcilePendingOrder(ctx, pharmacy, *changes->patch, o);
  }
  return {false, Error()};
}

void Partner::Close() { tasks->runner.Shutdown(); }

void Partner::startReconciliation(const tenant::ID& pharmacy, const std::string& number) const {
  // The task's copy shares every cache and the gate, and outlives this client's last holder if need
  // be; it does not hold the runner, so the runner is never closed from one of its own tasks.
  auto self = std::make_shared<Partner>(*this);
  self->tasks = nullptr;
  // The runner's context is captured even when background runs the series, so Close also stops a
  // series that another runner holds.
  std::function<void()> series = [self, life = tasks->runner.context(), pharmacy, number] {
    self->reconcileChangedOrder(life, pharmacy, number);
  };
  if (background) {
    background(std::move(series));
  } else {
    // A closed client starts nothing; the mark stays for the refresh passes.
    (void)tasks->runner.Go(std::move(series));
  }
}

std::pair<bool, Error> Partner::reconcileAttempt(const Context& life, const tenant::ID& pharmacy,
                                                 const std::string& number) const {
  auto [ctx, cancel] = WithTimeout(life, std::chrono::duration_cast<veltrano::Clock::duration>(kReconcileAttemptLimit));
  bool still = false;
  // Taking the deferral note here keeps the next write from repeating this work in catchUp. If the
  // mark survives, markPending still finds it and reconciles once more.
  const Error err = orderMutations->do_(ctx, [&]() -> Error {
    (void)takeDeferred(number);
    auto [pending, failed] = reconcileIfPending(ctx, pharmacy, number);
    still = pending;
    return failed;
  });
  cancel();
  return {still, err};
}

// An error counts like a mark that is still there: both lead to the next pause. The size check
// comes before the index, so the fifth attempt returns without a pause.
void Partner::reconcileChangedOrder(const Context& life, const tenant::ID& pharmacy, const std::string& number) const {
  for (std::size_t attempt = 0;; ++attempt) {
    if (life.Done()) return;
    auto [still, err] = reconcileAttempt(life, pharmacy, number);
    if (!err && !still) return;
    if (attempt >= kReconcilePauses.size()) return;
    if (pace(life, kReconcilePauses[attempt])) return;
  }
}

Result<orders::StatusResult> Partner::MutateOrderStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                        const orders::OrderNumber& number, orders::Status from,
                                                        orders::Status to, const orders::StatusMutationWork& work) {
  if (!work) return Fail(kErrMutationCallbackMissing);
  StatusWrite write;
  write.From = from;
  write.To = to;
  orders::StatusResult kept;
  // Evaluated anew at each call, so it turns true once the adopted result has been filled in
  // below.
  const auto confirmed = [&] { return kept.Updated && kept.Status == to; };
  const MutationOutcome m = mutateOneOrder(
      ctx, pharmacy, number.String(),
      [&](const Context& c) -> Error {
        auto got = work(c);
        if (!got) return got.error();
        kept = std::move(*got);
        // An unconfirmed result becomes an error so that mutateOneOrder does not take it for a
        // success and start a series.
        return confirmed() ? Error() : kErrExternalWriteNotConfirmed;
      },
      write);
  if (m.adopted && !confirmed()) {
    kept.Updated = true;
    kept.Status = to;
    kept.Changed = true;
  }
  // Reported only for a confirmed write; a queued one returns false here even though its mark may
  // remain in the cache.
  kept.CachePending = confirmed() && m.pending;
  // The error for a missing confirmation served only to steer the settlement; the writer's own
  // result is returned in its place.
  if (m.err && !errors::Is(m.err, kErrExternalWriteNotConfirmed)) return Fail(m.err);
  return kept;
}

}  // namespace veltrano::shop
