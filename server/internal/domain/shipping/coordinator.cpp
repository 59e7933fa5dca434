/*
 * Gets a label for an order without overlapping callers buying twice. Acquire counts the caller
 * into the order's KeyState, and Gated lets one caller at a time look in memory, the label store
 * and the recovery entries before Buy calls the carrier. Buy relies on a claim written beforehand;
 * after the purchase it writes a receipt, stores the label and releases the entry, and Pin takes
 * over when the receipt or the store fails. mu_ guards the map and the fields beside the gate, and
 * is not held during carrier or repository calls, whereas the gate is.
 */
#include "server/internal/domain/shipping/coordinator.h"

#include <functional>

namespace veltrano::shipping {

using detail::Internal;

// The shifts make the two strings count differently, so a swapped tenant and order normally get
// another hash.
std::size_t Coordinator::StateKeyHash::operator()(const StateKey& k) const {
  const std::size_t h = std::hash<std::string>{}(k.tenant);
  return h ^ (std::hash<std::string>{}(k.order) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Result<std::shared_ptr<Coordinator>> NewCoordinator(std::shared_ptr<CarrierClient> carrier,
                                                    std::shared_ptr<LabelRepository> labels,
                                                    std::shared_ptr<RecoveryRepository> recovery,
                                                    std::shared_ptr<time::Clock> now,
                                                    std::optional<log::Logger> logger) {
  if (!carrier) return Fail(errors::New("shipping: coordinator needs a carrier client"));
  // Without either store a paid label could not be recorded: refuse at start, not at the first purchase.
  if (!labels) return Fail(errors::New("shipping: coordinator needs a label repository"));
  if (!recovery) return Fail(errors::New("shipping: coordinator needs a recovery repository"));
  if (!now) now = time::SystemClock();
  return std::make_shared<Coordinator>(std::move(carrier), std::move(labels), std::move(recovery), std::move(now),
                                       logger ? *logger : log::Default());
}

Coordinator::Coordinator(std::shared_ptr<CarrierClient> carrier, std::shared_ptr<LabelRepository> labels,
                         std::shared_ptr<RecoveryRepository> recovery, std::shared_ptr<time::Clock> now,
                         log::Logger logger)
    : carrier_(std::move(carrier)),
      labels_(std::move(labels)),
      recovery_(std::move(recovery)),
      now_(std::move(now)),
      logger_(std::move(logger)) {}

Acquisition Coordinator::Acquire(const Context& ctx, const tenant::ID& tenant, const Request& request) {
  if (auto err = tenant.Validate()) return {{}, Internal("", err)};
  if (auto err = request.Validate()) return {{}, err};
  if (request.TestMode) {
    Outcome out;
    out.Label = Simulate(request);
    return {out, {}};
  }

  const StateKey key{tenant.String(), request.Order.String()};
  std::shared_ptr<KeyState> state;
  std::uint64_t entered_generation = 0;
  {
    // Finding the state, counting the caller and reading the generation form one step under mu_;
    // otherwise Leave could erase the state in between, and two callers would hold different
    // gates.
    std::lock_guard lock(mu_);
    auto& slot = states_[key];
    if (!slot) slot = std::make_shared<KeyState>();
    state = slot;
    ++state->pending;
    entered_generation = state->generation;
  }
  // Declared after key and state, so it is destroyed first: Leave runs on every return while both
  // are still alive.
  struct Leaver {
    Coordinator* c;
    const StateKey& key;
    ~Leaver() { c->Leave(key); }
  } leaver{this, key};
  return Gated(ctx, tenant, request, *state, entered_generation);
}

Acquisition Coordinator::Gated(const Context& ctx, const tenant::ID& tenant, const Request& request, KeyState& state,
                               std::uint64_t entered_generation) {
  const std::string& order = request.Order.String();
  bool waited = false;
  // A failed try is how a caller learns that another was inside; ReuseOverlap uses it to share
  // that purchase.
  if (!state.gate.TryAcquire()) {
    waited = true;
    if (auto err = state.gate.Acquire(ctx)) return {{}, Internal(order, err)};
  }
  // The only permit is already taken, so the guard just gives it back. The error return above
  // stays in front of it, as no permit was gained there.
  sync::SemaphoreGuard hold(state.gate, 1);

  // Runs before Force is looked at, so even a forced request shares an overlapping purchase and
  // cannot buy past a pinned label.
  if (auto decided = ReuseOverlap(request, state, waited, entered_generation)) return *std::move(decided);

  // Force skips the stored label only; the recovery entries below still refuse it. An unfinished
  // stored label does not count as an answer either.
  if (!request.Force) {
    auto stored = labels_->Label(ctx, tenant, order);
    if (!stored) return {{}, Internal(order, stored.error())};
    if (stored->has_value() && !(*stored)->Unfinished()) {
      if (auto conflict = detail::ReuseConflict(**stored, request)) return {{}, conflict};
      Outcome out;
      out.Label = **stored;
      out.Reused = true;
      return {out, {}};
    }
  }

  auto entries = recovery_->Pending(ctx, tenant);
  if (!entries) return {{}, Internal(order, entries.error())};
  for (const auto& entry : *entries) {
    if (entry.Order != order) continue;
    // A claim carries no sign of a purchase; anything else is a receipt.
    const bool claim = entry.Tracking.empty() && entry.URL.empty() && entry.PDF.empty();
    if (claim) return {{}, Error("shipping.claim_unresolved", order).ToError()};
    Error e("shipping.label_recovery_pending", order);
    e.Tracking = entry.Tracking;
    return {{}, e.ToError()};
  }

  // Another process can write an entry after the look at Pending; the atomic claim then returns
  // false and nothing is bought.
  auto claimed = recovery_->Claim(ctx, tenant, order, now_->Now());
  if (!claimed) return {{}, Internal(order, claimed.error())};
  if (!*claimed) return {{}, Error("shipping.claim_unresolved", order).ToError()};

  return Buy(ctx, tenant, request, state);
}

// Nothing returned means that memory has no answer and Gated goes on. The fields are copied under
// mu_ because Recovered can change them without holding the gate.
std::optional<Acquisition> Coordinator::ReuseOverlap(const Request& request, KeyState& state, bool waited,
                                                     std::uint64_t entered_generation) {
  std::optional<shipping::Label> last;
  bool retained = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    last = state.last;
    retained = state.retained;
    generation = state.generation;
  }
  if (!last) return std::nullopt;
  // A pinned label goes to late callers too, with the error repeated and without a conflict check.
  if (retained) {
    Outcome out;
    out.Label = *last;
    out.Reused = true;
    out.Recoverable = true;
    Error e("shipping.label_unpersisted", last->Order);
    e.Tracking = last->Tracking;
    return Acquisition{out, e.ToError()};
  }
  // The generation catches callers that entered during a purchase but found the gate free again.
  // Entering at 0 with the generation now 1 means an overlap; entering at 1 without waiting goes
  // on to the store.
  if (!waited && entered_generation >= generation) return std::nullopt;
  if (auto conflict = detail::ReuseConflict(*last, request)) return Acquisition{{}, conflict};
  Outcome out;
  out.Label = *last;
  out.Reused = true;
  if (last->Unconfirmed) {
    out.Unconfirmed = true;
    return Acquisition{out, Error("shipping.shipment_unconfirmed", last->Order).ToError()};
  }
  return Acquisition{out, {}};
}

Acquisition Coordinator::Buy(const Context& ctx, const tenant::ID& tenant, const Request& request, KeyState& state) {
  const std::string& order = request.Order.String();
  auto level = ResolveServiceLevel(request.Level, request.Carrier);
  if (!level) return {{}, level.error()};
  auto recipient = request.Address.Recipient();
  if (!recipient) return {{}, recipient.error()};
  const RecipientResult ship_to = request.Address.ShipTo();

  CarrierRequest creq;
  creq.Order = order;
  creq.Level = *level;
  creq.WeightGrams = request.WeightGrams;
  creq.Recipient = recipient->Recipient;
  creq.HasRecipient = recipient->Present;
  creq.ShipTo = ship_to.Recipient;
  creq.HasShipTo = ship_to.Present;

  auto bought = carrier_->CreateLabel(ctx, tenant, creq);
  if (!bought) {
    const Error fault = detail::CarrierFault(order, bought.error());
    // The release gets its own time limit, apart from the caller's context: a cancelled caller
    // could otherwise leave the claim behind, and later requests would end in claim_unresolved.
    auto [release_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kAfterPurchaseLimit);
    auto released = recovery_->Release(release_ctx, tenant, order);
    cancel();
    // released holds the error of the release. If it is set, the claim may remain, so the reply
    // carries both causes.
    if (released) {
      return {{}, Error("shipping.claim_not_released", order, errors::Join({fault.ToError(), released})).ToError()};
    }
    return {{}, fault.ToError()};
  }

  shipping::Label label = *std::move(bought);
  Settle(label, request, *level);
  {
    std::lock_guard lock(mu_);
    // last must be in place before Pin can set retained, since ReuseOverlap answers a pinned key
    // from it.
    ++state.generation;
    state.last = label;
  }
  Outcome out;
  out.Label = label;
  out.Created = true;

  // The label is paid for: record it even when the caller has given up.
  auto [write_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kAfterPurchaseLimit);
  // The receipt replaces the claim before the label is stored, so a stop between the two writes
  // leaves an entry holding the bought label instead of a bare claim.
  if (auto err = recovery_->Retain(write_ctx, tenant, label)) {
    cancel();
    return Pin(tenant, state, std::move(out), err);
  }
  if (auto err = labels_->Store(write_ctx, tenant, label)) {
    cancel();
    return Pin(tenant, state, std::move(out), err);
  }
  // The label is already stored, so a failure here is only logged. The entry left behind still
  // refuses a forced purchase.
  if (auto err = recovery_->Release(write_ctx, tenant, order)) {
    logger_.Warn("shipping: the recovery entry of a stored label was not released; the next recovery run finishes it",
                 log::String("tenant", tenant.String()), log::String("order", order), log::Err(err));
  }
  cancel();

  if (label.Unconfirmed) {
    out.Unconfirmed = true;
    return {out, Error("shipping.shipment_unconfirmed", order).ToError()};
  }
  return {out, {}};
}

Acquisition Coordinator::Pin(const tenant::ID& tenant, KeyState& state, Outcome outcome, veltrano::Error cause) {
  {
    std::lock_guard lock(mu_);
    state.retained = true;
  }
  // Until the recovery runs, this process's memory may hold the only trace of a paid label.
  logger_.Error("shipping: a bought label could not be recorded", log::String("tenant", tenant.String()),
                log::String("order", outcome.Label.Order), log::String("tracking", outcome.Label.Tracking),
                log::Err(cause));
  outcome.Recoverable = true;
  Error e("shipping.label_unpersisted", outcome.Label.Order, std::move(cause));
  e.Tracking = outcome.Label.Tracking;
  return {std::move(outcome), e.ToError()};
}

void Coordinator::Settle(shipping::Label& label, const Request& request, ServiceLevel level) const {
  // Order, carrier and level come from the request whatever the carrier sent; the time, content
  // type and file name are filled in only where empty.
  label.Order = request.Order.String();
  label.Carrier = request.Carrier;
  label.Level = level;
  label.Tracking = NormalizeTracking(label.Tracking);
  if (label.CreatedAt.IsZero()) label.CreatedAt = now_->Now();
  if (label.ContentType.empty()) label.ContentType = "application/pdf";
  if (label.Filename.empty()) label.Filename = LabelFilename(label.Order);
  // The check returns an error for an unusable document. Only the document is dropped, as the
  // label with its tracking number is paid for.
  if (!label.PDF.empty() && ValidateLabelPDF(label.PDF)) label.PDF.clear();
}

shipping::Label Coordinator::Simulate(const Request& request) const {
  // A level that cannot be resolved falls back to standard instead of failing.
  const ServiceLevel level = ResolveServiceLevel(request.Level, request.Carrier).value_or(ServiceLevel::kStandard);
  shipping::Label label;
  label.Order = request.Order.String();
  label.Tracking = "TEST-" + label.Order + "-" + String(level);
  label.Carrier = request.Carrier;
  label.Level = level;
  label.CreatedAt = now_->Now();
  label.Simulated = true;
  return label;
}

void Coordinator::Leave(const StateKey& key) {
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  if (it == states_.end()) return;
  --it->second->pending;
  // The last caller out removes the state, unless it is pinned.
  if (it->second->pending <= 0 && !it->second->retained) states_.erase(it);
}

void Coordinator::Recovered(const tenant::ID& tenant, const std::string& order) {
  std::lock_guard lock(mu_);
  auto it = states_.find(StateKey{tenant.String(), order});
  if (it == states_.end()) return;
  it->second->retained = false;
  // Clearing last keeps callers still inside the key from being handed the old label. In that case
  // the state stays in the map, and the last Leave removes it.
  it->second->last.reset();
  if (it->second->pending == 0) states_.erase(it);
}

std::size_t Coordinator::PendingKeys() const {
  std::lock_guard lock(mu_);
  return states_.size();
}

}  // namespace veltrano::shipping
