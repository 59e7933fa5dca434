/*
 * Hands out shop adapters per pharmacy and keeps them for reuse. The work is in the bind, which
 * under the pool's lock checks the owner, reads the configuration, adds hooks and snapshot stores,
 * takes a fingerprint and then returns the held adapters or opens new ones. A start-up pool has
 * one fixed configuration, while a setup pool asks for it again and replaces adapters whose
 * fingerprint changed. Partner clients are noted as they are built so that closing can reach them.
 * The weighing and assignment wrappers at the end bind on each call and adapt the result to their
 * consumer.
 */
#include "server/app/integrations/shop_pool.h"

#include <string>
#include <utility>

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

namespace {
// The cache epoch of the partner API version the adapters speak.
constexpr std::string_view kShopCacheEpoch = "1.11";

constexpr std::string_view kErrLiveShopNeedsPharmacy =
    "app: the live shop needs the pharmacy its Partner API key belongs to (VELTRANO_PHARMACY); a key is issued "
    "per pharmacy and there is no shared one";
}  // namespace

// These fields decide when a setup pool rebuilds. A changed API key gives another digest and so
// new adapters; a configuration that differs only in its HTTP client gives the same digest and
// keeps the held ones. A new setting that must force a rebuild has to be added to the list.
sourceid::Digest shopConfigFingerprint(std::string_view key, const shop::Config& config) {
  const std::string effective = shop::String(config.Mode());
  const std::string forced = shop::String(config.Forced);
  const std::string days = std::to_string(config.OrderHistory.Days());
  return sourceid::Sum(key, "shop",
                       {effective, config.SyncDisabled ? "true" : "false", forced, config.BaseURL, config.APIKey,
                        config.CatalogPath, kShopCacheEpoch, days});
}

Result<std::shared_ptr<shop::Adapters>> closingSurfaces::NewAdapters(const shop::AdapterParts& parts) const {
  // A set without a partner client leaves nothing to close. Dropping expired references before
  // adding one keeps the list from growing with each rebuild. The client is noted before the inner
  // builder runs, so closing can reach it even if that builder fails.
  if (parts.Partner) {
    std::lock_guard lock(mu_);
    std::erase_if(clients_, [](const std::weak_ptr<shop::Partner>& c) { return c.expired(); });
    clients_.push_back(parts.Partner);
  }
  return inner_->NewAdapters(parts);
}

void closingSurfaces::Close() {
  // The strong references taken under the lock keep the clients alive while they are closed
  // outside it, so a slow close does not block a builder waiting to note its client. Clearing the
  // list leaves a second call nothing to do unless a client was built in between.
  std::vector<std::shared_ptr<shop::Partner>> alive;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : clients_) {
      if (auto client = weak.lock()) alive.push_back(std::move(client));
    }
    clients_.clear();
  }
  for (const auto& client : alive) client->Close();
}

pharmacyShopPool::pharmacyShopPool(shopPoolInputs in, shop::Config fixed, shopConfigFunc configFor, tenant::ID owner,
                                   bool single)
    : in_(std::move(in)),
      surfaces_(in_.surfaces),
      cfg_(std::move(fixed)),
      configFor_(std::move(configFor)),
      single_(single),
      owner_(std::move(owner)) {
  if (!in_.clock) in_.clock = time::SystemClock();
}

// The caller holds the lock, which is not recursive. The configuration function runs under it and
// must not call back into the pool.
Result<shop::Config> pharmacyShopPool::configLocked(const Context& ctx, const tenant::ID& pharmacy) {
  if (configFor_) return configFor_(ctx, pharmacy);
  return cfg_;
}

Result<shop::Config> pharmacyShopPool::config(const Context& ctx, const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  return configLocked(ctx, pharmacy);
}

// Reads the configuration only: no adapters are opened and the owner is not checked.
Result<std::int64_t> pharmacyShopPool::orderHistory(const Context& ctx, const tenant::ID& pharmacy) {
  auto cfg = config(ctx, pharmacy);
  if (!cfg) return Fail(cfg.error());
  return cfg->OrderHistory.Days();
}

Result<bool> pharmacyShopPool::hooks::lands(const Context& ctx, const tenant::ID& pharmacy,
                                            const std::string& number) const {
  if (!mayLand) return true;
  return mayLand(ctx, pharmacy, number);
}

Result<bool> pharmacyShopPool::hooks::rehearsing(const Context& ctx, const tenant::ID& pharmacy) const {
  if (!testMode) return false;
  return testMode(ctx, pharmacy);
}

Result<bool> pharmacyShopPool::writeLands(const Context& ctx, const tenant::ID& pharmacy,
                                          const std::string& number) const {
  return hooks_->lands(ctx, pharmacy, number);
}

Result<bool> pharmacyShopPool::rehearsing(const Context& ctx, const tenant::ID& pharmacy) const {
  return hooks_->rehearsing(ctx, pharmacy);
}

Result<shopBinding> pharmacyShopPool::bind(const Context& ctx, const tenant::ID& pharmacy) {
  if (pharmacy.IsZero()) return Fail(apperr::New("tenant.unknown"));
  // The lock covers the opening too, so two first binds for one pharmacy cannot build two sets;
  // binds for other pharmacies wait meanwhile.
  std::lock_guard lock(mu_);
  if (single_ && !owner_.IsZero() && owner_ != pharmacy) {
    return Fail(apperr::New("internal.unavailable")
                    .Wrap(errors::Errorf("app: this installation has no shop for pharmacy %s", pharmacy.String())));
  }
  auto got = configLocked(ctx, pharmacy);
  if (!got) return Fail(got.error());
  shop::Config cfg = std::move(*got);
  // The closures share the hooks object and look up the hook when called. This matters because a
  // start-up pool may open its adapters before the write hook is set; the hook still reaches them.
  cfg.Rehearsing = [h = hooks_](const Context& c, const tenant::ID& p) { return h->rehearsing(c, p); };
  cfg.WriteMayLand = [h = hooks_](const Context& c, const tenant::ID& p, const std::string& n) {
    return h->lands(c, p, n);
  };
  if (!in_.sourceKey) return Fail(apperr::Internal(kErrPoolNeedsSourceKey));
  auto key = in_.sourceKey(ctx, pharmacy);
  if (!key) return Fail(key.error());
  const sourceid::Digest fingerprint = shopConfigFingerprint(key->View(), cfg);
  // The stores are bound by fingerprint, so this has to follow its computation. One bound object
  // fills all three store slots.
  if (in_.snapshots) {
    auto bound = std::make_shared<foreignsnapshots::BoundShop>(in_.snapshots->BindShop(fingerprint, in_.clock));
    cfg.OrderSnapshotStore = bound;
    cfg.OfficeCrawlStore = bound;
    cfg.CatalogSnapshotStore = bound;
  }

  // A fixed configuration cannot change, so its held set is returned without comparing. In a setup
  // pool another fingerprint falls through to a new opening; if that fails, the error is returned
  // and the old set stays in the map.
  if (auto held = built_.find(pharmacy); held != built_.end()) {
    auto stored = fingerprints_.find(pharmacy);
    if (!configFor_ || (stored != fingerprints_.end() && stored->second == fingerprint))
      return shopBinding{held->second, fingerprint, cfg.Mode()};
  }

  // The client is copied before wrapping, so the configuration's own client is left as it was. Its
  // timeout is kept too; the 15 seconds apply only when the configuration brings no client.
  if (in_.traffic) {
    http::Client base;
    if (cfg.HTTP) {
      base = *cfg.HTTP;
    } else {
      base.Timeout = kPoolClientTimeout;
    }
    cfg.HTTP = *in_.traffic->client(std::make_shared<http::Client>(std::move(base)));
  }
  // Absent builders are passed on as null, because the wrapper would otherwise dereference its
  // null inner pointer.
  const shop::Surfaces* surfaces = in_.surfaces != nullptr ? &surfaces_ : nullptr;
  shop::Opened opened = shop::Open(
      pharmacy, [clock = in_.clock] { return clock->Now(); }, cfg, surfaces);
  if (opened.Err) return Fail(opened.Err);
  if (!opened.Adapters) return Fail(apperr::New("internal.unavailable"));
  // The pool's state changes only from here on, after the last error return. A staging bind is
  // served without claiming the pool, so a real pharmacy bound later can still become the owner.
  if (single_ && owner_.IsZero() && !pharmacy.IsZeredivaStaging()) owner_ = pharmacy;
  built_[pharmacy] = opened.Adapters;
  if (configFor_) fingerprints_[pharmacy] = fingerprint;
  return shopBinding{opened.Adapters, fingerprint, opened.Mode};
}

Result<std::shared_ptr<shop::Adapters>> pharmacyShopPool::boundAdapters(const Context& ctx,
                                                                        const tenant::ID& pharmacy) {
  auto b = bind(ctx, pharmacy);
  if (!b) return Fail(b.error());
  return b->adapters;
}

Result<std::shared_ptr<shop::Adapters>> pharmacyShopPool::adapters(const tenant::ID& pharmacy) {
  return boundAdapters(Context::Background(), pharmacy);
}

openedShopPool newShopPool(const tenant::ID& pharmacy, shopPoolInputs in, shop::Config fixed) {
  // The mode is read first because the configuration is moved into the pool below.
  const shop::Mode mode = fixed.Mode();
  if (mode == shop::Mode::kOff) return {nullptr, mode, Error()};
  if (mode == shop::Mode::kPartnerAPI && pharmacy.IsZero())
    return {nullptr, mode, errors::New(std::string(kErrLiveShopNeedsPharmacy))};
  auto pool =
      std::make_shared<pharmacyShopPool>(std::move(in), std::move(fixed), nullptr, pharmacy, !pharmacy.IsZero());
  // A given pharmacy is opened at once, so a bad configuration fails the start and not the first
  // consumer. A simulated shop without a pharmacy has no owner: it serves whichever pharmacy asks
  // and opens each on first use.
  if (!pharmacy.IsZero()) {
    auto opened = pool->adapters(pharmacy);
    if (!opened) return {nullptr, mode, opened.error()};
  }
  return {std::move(pool), mode, Error()};
}

std::shared_ptr<pharmacyShopPool> newSetupShopPool(shopPoolInputs in, shopConfigFunc configFor) {
  // Single but with an empty owner: the bind fills the owner in later.
  return std::make_shared<pharmacyShopPool>(std::move(in), shop::Config{}, std::move(configFor), tenant::ID(), true);
}

namespace {

// The weighing adapter's answer admitted by the filling check.
class filledOrders final : public weighing::OrderSource {
 public:
  filledOrders(std::shared_ptr<weighing::OrderSource> inner, weighingFilling filling)
      : inner_(std::move(inner)), filling_(std::move(filling)) {}
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const weighing::OrderNumber& number) override {
    auto order = inner_->Order(ctx, t, number);
    // A failed read is returned as it is and never reaches the filling check; without a check the
    // order passes unchanged.
    if (!order || !filling_) return order;
    if (Error err = filling_(ctx, t, *order)) return Fail(err);
    return order;
  }

 private:
  std::shared_ptr<weighing::OrderSource> inner_;
  weighingFilling filling_;
};

class refreshingAdapters final : public assignmentAdapters {
 public:
  explicit refreshingAdapters(std::shared_ptr<shop::Adapters> adapters) : adapters_(std::move(adapters)) {}
  std::pair<bool, Error> RefreshOrderFrom(const Context& ctx, const tenant::ID& pharmacy,
                                          const orders::OrderNumber& order,
                                          std::shared_ptr<assignmentInterim> observation) override {
    const std::string number = order.String();
    // The reader captures its values by copy, so it stays valid if the adapters keep it beyond
    // this call. A missing observation becomes an error only when the reader is called.
    return adapters_->RefreshOrderFrom(ctx, pharmacy, number,
                                       [observation, pharmacy, number](const Context& c) -> Result<shop::Order> {
                                         if (!observation) return Fail(apperr::New("internal.unavailable"));
                                         return observation->Order(c, pharmacy, number);
                                       });
  }

 private:
  std::shared_ptr<shop::Adapters> adapters_;
};

}  // namespace

Result<std::shared_ptr<weighing::OrderSource>> weighingPool::WeighingOrders(const Context& ctx,
                                                                            const tenant::ID& tenant,
                                                                            const weighingFilling& filling) {
  auto adapters = pool_->boundAdapters(ctx, tenant);
  if (!adapters) return Fail(adapters.error());
  // An admitting order check keeps the adapter's refusal of an answer for another order.
  auto checked = (*adapters)->Weighing()->WithOrderCheck(
      [](const Context&, const tenant::ID&, const orders::Order&) { return Error(); });
  // The wrapper keeps its own copy of the filling check, so the caller's need not outlive this
  // call.
  return std::shared_ptr<weighing::OrderSource>(std::make_shared<filledOrders>(std::move(checked), filling));
}

Result<std::shared_ptr<assignmentAdapters>> assignmentPool::boundAdapters(const Context& ctx,
                                                                          const tenant::ID& pharmacy) {
  auto adapters = pool_->boundAdapters(ctx, pharmacy);
  if (!adapters) return Fail(adapters.error());
  // The result holds on to the set bound now. After a configuration change the caller must ask
  // again to get the new adapters.
  return std::shared_ptr<assignmentAdapters>(std::make_shared<refreshingAdapters>(std::move(*adapters)));
}

}  // namespace veltrano::app
