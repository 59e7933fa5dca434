/*
 * Prepares print jobs for a workstation: it checks the request, plans the job, leases the order,
 * renders, and hands out private copies of the result. Single documents and reprints meet in
 * prepareLocal. A batch is only planned at first; HoldOrder then leases one of its orders, and the
 * handle it returns renders that order's positions on demand. The handles refer to shared state
 * guarded by a mutex, and whoever receives one has to close it to give the lease back. Document
 * bytes held here are overwritten before their buffers are let go.
 */
#include "server/internal/domain/printing/local.h"

#include <mutex>

#include <openssl/crypto.h>

#include "server/internal/domain/printing/internal.h"

namespace veltrano::printing {
namespace {

using internal::documentRequest;

// Guards watch, which may be replaced while documents are being wiped on another thread.
std::mutex watchMu;
std::function<void(std::span<const std::uint8_t>)> watch;

// Overwrites the bytes where they lie (a plain memset may be optimised away) and empties the document.
void wipe(Document& d) {
  // Cleansing has to come before clear(), after which the size is 0 and the old bytes could no
  // longer be reached through the vector.
  if (!d.Bytes.empty()) {
    OPENSSL_cleanse(d.Bytes.data(), d.Bytes.size());
    std::lock_guard lock(watchMu);
    // The watcher sees the buffer after it was overwritten and before it is freed. It runs with
    // watchMu held, so it must not wipe a document or set a watcher itself, or it would deadlock.
    if (watch) watch(std::span<const std::uint8_t>(d.Bytes.data(), d.Bytes.size()));
  }
  d.Bytes.clear();
  d.Bytes.shrink_to_fit();
  d.Name.clear();
  d.Format.clear();
}

// A copy whose buffer is allocated once at its final size, so no unwiped copy is left behind.
Document cloneLocalDocument(const Document& d) {
  Document c;
  c.Name = d.Name;
  c.Format = d.Format;
  c.Bytes = std::vector<std::uint8_t>(d.Bytes.begin(), d.Bytes.end());
  return c;
}

PreparedDocument clonePreparedDocument(const PreparedDocument& p) {
  PreparedDocument c;
  c.Request = p.Request;  // optional item index and charges are held by value
  c.Plan = p.Plan;
  c.Document = cloneLocalDocument(p.Document);
  c.Simulated = p.Simulated;
  return c;
}

// Only printing by a request that may change state is prepared for a workstation.
Result<stations::PrintProfile> localProfile(const stations::StationID& station, const Intent& intent,
                                            const stations::PrintProfile& profile) {
  auto delivery = DecideDelivery(intent);
  if (!delivery) return Fail(delivery.error());
  if (*delivery != Delivery::kPrint) return Fail(Error(kCodeMethodNotAllowed));
  if (station.IsZero()) return Fail(Error(kCodeStationUnknown));
  return stations::AcceptPrintProfile(station, profile);
}

}  // namespace

void WatchWipesForTest(std::function<void(std::span<const std::uint8_t>)> watcher) {
  std::lock_guard lock(watchMu);
  watch = std::move(watcher);
}

// ---- The lease handle ----

struct PreparationLease::state {
  // The service is copied into the state, so a lease handle can still renew and release after the
  // Service that issued it is gone.
  state(Service s, tenant::ID t) : service(std::move(s)), scope(std::move(t)) {}
  // Serialises Renew and Close, so a lease is not renewed while it is being released.
  std::mutex mu;
  Service service;
  tenant::ID scope;
  // If taken is false there is no lease behind the handle, and Renew and Close succeed without
  // asking the lock store.
  hold held;
  bool closed = false;
};

// An ended context comes back as its own error. A closed handle, an empty handle and a refusal by
// the lock store all look the same to the caller: locked.
veltrano::Error PreparationLease::Renew(const Context& ctx) const {
  if (!state_) return Error(kCodeLocked);
  std::lock_guard lock(state_->mu);
  if (veltrano::Error err = ctx.Err()) return err;
  if (state_->closed) return Error(kCodeLocked);
  if (state_->held.taken &&
      state_->service.leases()->RenewLease(ctx, state_->scope, state_->held.lease, state_->service.now())) {
    return Error(kCodeLocked);
  }
  return {};
}

// Closing twice is harmless, as is closing an empty handle. The release runs under a context that
// cannot be cancelled, so an aborted request still frees its order. The handle counts as closed
// only after the release succeeded, so a failed Close can be repeated.
veltrano::Error PreparationLease::Close(const Context& ctx) const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->closed) return {};
  if (state_->held.taken) {
    if (veltrano::Error err = state_->service.leases()->ReleaseLease(WithoutCancel(ctx), state_->scope,
                                                                     state_->held.lease, state_->service.now())) {
      return err;
    }
  }
  state_->closed = true;
  return {};
}

std::pair<PreparationLease, veltrano::Error> Service::localHold(const Context& ctx, const tenant::ID& pharmacy,
                                                                std::string_view reason, const Request& request) const {
  if (veltrano::Error err = ctx.Err()) return {PreparationLease(), err};
  auto s = std::make_shared<PreparationLease::state>(*this, pharmacy);
  // A request without an order has nothing to lease and gets a working handle. This is decided
  // before the lock store is looked at, so such documents can be prepared without one.
  if (request.Order.empty()) return {PreparationLease(s), {}};
  if (!locks_) return {PreparationLease(), Error("internal.unavailable", request.Doc)};
  auto claimed = claimLease(ctx, pharmacy, request.Order, request.Station, reason);
  if (!claimed) return {PreparationLease(), Error(kCodeLocked, request.Doc)};
  s->held = *claimed;
  return {PreparationLease(s), {}};
}

// ---- Single documents ----

LocalPrepared Service::prepareLocal(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                                    const Document* given, const Intent& intent,
                                    const stations::PrintProfile& profile) const {
  LocalPrepared out;
  // Profile, label date, plan and test mode are settled before the lease is claimed, so a refusal
  // by one of them leaves nothing to release.
  auto accepted = localProfile(request.Station, intent, profile);
  if (!accepted) {
    out.Err = accepted.error();
    return out;
  }
  auto dated = withLabelDate(ctx, pharmacy, request);
  if (!dated) {
    out.Err = dated.error();
    return out;
  }
  auto plan = PlanJob(*accepted, *dated);
  if (!plan) {
    out.Err = plan.error();
    return out;
  }
  auto simulated = testMode_(ctx, pharmacy);
  if (!simulated) {
    out.Err = simulated.error();
    return out;
  }
  auto [lease, held] = localHold(ctx, pharmacy, "print", *dated);
  if (held) {
    out.Err = held;
    return out;
  }
  // From here on the lease travels with the result even if a later step fails, so the caller has
  // to close it when Err is set too.
  out.Lease = lease;
  out.Prepared.Request = *dated;
  out.Prepared.Plan = *plan;
  out.Prepared.Simulated = *simulated;
  if (given != nullptr) {
    out.Prepared.Document = cloneLocalDocument(*given);
  } else {
    const Request privateCopy = *dated;
    auto rendered = renderer_->Render(ctx, pharmacy, privateCopy);
    if (!rendered) {
      out.Err = rendered.error();
      return out;
    }
    out.Prepared.Document = cloneLocalDocument(*rendered);
    // The clone lives on in Prepared, so the renderer's buffer is overwritten here instead of
    // being freed with its content intact.
    wipe(*rendered);
  }
  if (given == nullptr) {
    // The context may have ended during rendering. The document is then wiped and withheld, but
    // the lease stays with the caller.
    if (veltrano::Error err = ctx.Err()) {
      wipe(out.Prepared.Document);
      out.Err = err;
    }
  }
  return out;
}

LocalPrepared Service::PrepareLocal(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                                    const Intent& intent, const stations::PrintProfile& profile) const {
  return prepareLocal(ctx, pharmacy, request, nullptr, intent, profile);
}

LocalPrepared Service::PrepareLocalDocument(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                                            const Document& document, const Intent& intent,
                                            const stations::PrintProfile& profile) const {
  return prepareLocal(ctx, pharmacy, request, &document, intent, profile);
}

LocalPrepared Service::PrepareLocalReprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                                           const stations::StationID& station, const Intent& intent,
                                           const stations::PrintProfile& profile) const {
  LocalPrepared out;
  // Checked here as well as in prepareLocal, so that a request which may not print is turned away
  // before the log is read.
  if (auto accepted = localProfile(station, intent, profile); !accepted) {
    out.Err = accepted.error();
    return out;
  }
  auto record = log_->Get(ctx, pharmacy, id);
  if (!record) {
    out.Err = record.error();
    return out;
  }
  if (!Reprintable(record->Doc)) {
    out.Err = Error(kCodeUnsupportedType, record->Doc);
    return out;
  }
  // An empty reprint printer lets the workstation's profile decide.
  return prepareLocal(ctx, pharmacy, reprintRequest(*record, station, intent.ReprintPrinter), nullptr, intent, profile);
}

// ---- Batch runs ----

Result<BatchPreparation> Service::PrepareLocalBatch(const Context& ctx, const tenant::ID& pharmacy,
                                                    const BatchRequest& request, const Intent& intent,
                                                    const stations::PrintProfile& profile) const {
  auto accepted = localProfile(request.Station, intent, profile);
  if (!accepted) return Fail(accepted.error());
  // The copy is what gets planned and what the preparation keeps, so later documents are built
  // from the same request as the plan. No lease is taken at this point.
  BatchRequest copy = request;
  auto planned = PlanBatch(*accepted, copy);
  if (!planned) return Fail(planned.error());
  auto simulated = testMode_(ctx, pharmacy);
  if (!simulated) return Fail(simulated.error());
  if (veltrano::Error err = ctx.Err()) return Fail(err);
  return BatchPreparation(*this, pharmacy, std::move(copy), std::move(*planned), *simulated);
}

struct OrderPreparation::state {
  struct rendered {
    PreparedDocument doc;
    veltrano::Error err;
  };
  // Held during rendering too, so the positions of an order are rendered one at a time and no
  // position twice. It is taken before the lease's own mutex, an order any new method has to keep.
  std::mutex mu;
  PreparationLease lease;
  // A copy of the run, so the order can still be rendered after the caller has dropped the batch
  // preparation.
  std::shared_ptr<const BatchPreparation> batch;
  OrderJobs order;
  // Keyed by position in the order's jobs. Failures are kept like documents, so asking again
  // returns the same outcome without another rendering.
  std::map<std::int64_t, rendered> cache;
  time::Time now;  // every label date of the order
};

Result<OrderPreparation> BatchPreparation::HoldOrder(const Context& ctx, std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(planned_.size())) return Fail(Error(kCodeRequired));
  const OrderJobs& order = planned_[static_cast<std::size_t>(index)];
  Request r;
  r.Order = order.Order;
  r.Station = request_.Station;
  auto [lease, err] = service_.localHold(ctx, scope_, "batch-print", r);
  if (err) return Fail(err);
  // The order is checked while its lease is held, and a refused order is given back at once
  // because the caller receives no handle to close.
  if (std::string code = service_.checkOrder(ctx, scope_, order.Order); !code.empty()) {
    (void)lease.Close(ctx);
    return Fail(Error(code));
  }
  auto s = std::make_shared<OrderPreparation::state>();
  s->lease = lease;
  s->batch = std::make_shared<const BatchPreparation>(*this);
  s->order = order;
  // Fixed once per order, so labels rendered before and after midnight carry dates reckoned from
  // the same moment.
  s->now = service_.now();
  return OrderPreparation(std::move(s));
}

std::vector<Plan> OrderPreparation::Plans() const { return state_ ? state_->order.Jobs : std::vector<Plan>{}; }

veltrano::Error OrderPreparation::Renew(const Context& ctx) const {
  if (!state_) return Error(kCodeLocked);
  return state_->lease.Renew(ctx);
}

std::pair<PreparedDocument, veltrano::Error> OrderPreparation::Render(const Context& ctx, std::int64_t position) const {
  if (!state_) return {PreparedDocument{}, Error(kCodeLocked)};
  std::lock_guard lock(state_->mu);
  if (position < 0 || position >= static_cast<std::int64_t>(state_->order.Jobs.size())) {
    return {PreparedDocument{}, Error(kCodeUnsupportedType)};
  }
  // Renewed before the cache is consulted, so even a document already rendered is withheld once
  // the lease is lost or closed.
  if (veltrano::Error err = state_->lease.Renew(ctx)) return {PreparedDocument{}, err};
  if (auto it = state_->cache.find(position); it != state_->cache.end()) {
    return {clonePreparedDocument(it->second.doc), it->second.err};
  }
  const BatchPreparation& run = *state_->batch;
  const Plan& job = state_->order.Jobs[static_cast<std::size_t>(position)];
  PreparedDocument prepared;
  prepared.Request = documentRequest(run.request_, state_->order.Order, job);
  prepared.Plan = job;
  prepared.Simulated = run.simulated_;
  veltrano::Error err;
  auto dated = run.service_.withLabelDateAt(ctx, run.scope_, state_->now, prepared.Request);
  if (!dated) {
    err = dated.error();
  } else {
    prepared.Request = *dated;
    const Request privateCopy = *dated;
    auto rendered = run.service_.renderer_->Render(ctx, run.scope_, privateCopy);
    if (!rendered) {
      err = rendered.error();
    } else {
      prepared.Document = cloneLocalDocument(*rendered);
      wipe(*rendered);
      err = ctx.Err();
    }
  }
  if (err) wipe(prepared.Document);
  // Caller and cache each own their bytes: releasing the document or closing the order wipes the
  // cached ones and leaves the caller's copy untouched.
  PreparedDocument copy = clonePreparedDocument(prepared);
  state_->cache.emplace(position, state::rendered{std::move(prepared), err});
  return {std::move(copy), err};
}

// Only a position that was rendered before can be released. Its entry stays in the cache with the
// bytes wiped and an error set, so a later Render is refused instead of producing the document
// again.
veltrano::Error OrderPreparation::ReleaseDocument(std::int64_t position) const {
  if (!state_) return Error(kCodeUnsupportedType);
  std::lock_guard lock(state_->mu);
  auto it = state_->cache.find(position);
  if (it == state_->cache.end()) return Error(kCodeUnsupportedType);
  wipe(it->second.doc.Document);
  it->second.err = Error(kCodeMethodNotAllowed);
  return {};
}

// The lease goes first. If its release fails, the cache is left as it was and Close can be called
// again; once it succeeds, Render and Renew answer that the order is locked.
veltrano::Error OrderPreparation::Close(const Context& ctx) const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (veltrano::Error err = state_->lease.Close(ctx)) return err;
  for (auto& [position, entry] : state_->cache) wipe(entry.doc.Document);
  state_->cache.clear();
  return {};
}

std::map<std::int64_t, std::size_t> OrderPreparation::CachedBytesForTest() const {
  std::map<std::int64_t, std::size_t> out;
  if (!state_) return out;
  std::lock_guard lock(state_->mu);
  // Released and failed positions still appear, with 0 bytes. After a successful Close the map is
  // empty.
  for (const auto& [position, entry] : state_->cache) out[position] = entry.doc.Document.Bytes.size();
  return out;
}

}  // namespace veltrano::printing
