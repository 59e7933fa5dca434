/*
 * Supplies the catalogue and the lots of a product for filling, either live from the dashboard or
 * from the simulated shop, with a third source that picks between the two for each call. A live
 * batch read refreshes the catalogue when due, finds the product, reuses remembered lots or reads
 * new ones, and reports a change once its locks are free. The local view reads the same memory
 * without asking for lots, so it has batches only after a live read stored them.
 * attachFillingSource decides which source is used, and wireFillingChanges turns its changes into
 * inventory notices. The last part lists the product keys of locally held orders.
 */
#include "server/app/orders/filling_sources.h"

#include <utility>

#include "server/app/integrations/setup_prescriptions.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/topics.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::app {

// Both the product index and the lot memory use this key, so they must build it the same way. The
// kind in front keeps equal ids of two kinds apart.
std::string fillingLotKey(inventory::Kind kind, const std::string& productID) {
  return inventory::ToString(kind) + ":" + productID;
}

// A lot tells only what is left, so that amount becomes InitialGrams with nothing sold: a lot with
// 5000 remaining gives 5000 and 0. InitialGrams is therefore not the quantity first received.
inventory::Batch fillingBatchOf(const shop::Lot& lot, const inventory::CatalogProduct& product) {
  inventory::Batch b;
  b.Charge = lot.Charge;
  b.Slug = product.Slug;
  b.Name = product.Name;
  b.Expiry = lot.Expiry;
  b.InitialGrams = lot.Remaining;
  b.SoldGrams = inventory::Grams(0);
  b.StockKnown = lot.RemainingKnown;
  b.EKPricePerGram = lot.EKPricePerGram;
  return b;
}

std::vector<inventory::Batch> fillingBatchesOf(const std::vector<shop::Lot>& lots,
                                               const inventory::CatalogProduct& product) {
  std::vector<inventory::Batch> rows;
  rows.reserve(lots.size());
  // Keeps the order of the lots. Batches compares whole lists, so the same lots in another order
  // count as a change.
  for (const shop::Lot& l : lots) rows.push_back(fillingBatchOf(l, product));
  return rows;
}

Result<std::vector<shop::Lot>> readLots(const Context& ctx, const shop::LotSource& lots, const tenant::ID& pharmacy,
                                        const inventory::CatalogProduct& product) {
  if (product.Variant) {
    // A lot source without the variant interface is asked through plain Lots instead, so a variant
    // product does not fail for that reason alone.
    if (const auto* variants = dynamic_cast<const shop::VariantLotSource*>(&lots)) {
      return variants->VariantLots(ctx, pharmacy, product.ID, product.Kind);
    }
  }
  return lots.Lots(ctx, pharmacy, product.ID, product.Kind);
}

Error checkFillingQuery(const httpapi::BatchQuery& query) {
  // Callers build their key from Kinds[0] after this check, so an empty list must not get through,
  // and with several kinds the rest would be dropped silently.
  if (query.ProductID.empty() || query.Kinds.size() != 1) return apperr::New("request.invalid_parameter");
  return {};
}

namespace {

// Forwards each call to the shared adapter, which lets dashboardFilling work against an interface
// that tests can fake. The methods use z_ unchecked, so it must not be null.
class zeredivaCatalogue final : public fillingCatalogueSource {
 public:
  explicit zeredivaCatalogue(std::shared_ptr<telemedicine::Zerediva> z) : z_(std::move(z)) {}
  prescriptions::Capabilities Capabilities() override { return z_->Capabilities(); }
  Error InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) override {
    return z_->InvalidateOrders(ctx, pharmacy);
  }
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context& ctx, const tenant::ID& pharmacy,
                                                           const prescriptions::PageRequest& page) override {
    return z_->ListInventoryProducts(ctx, pharmacy, page);
  }
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context& ctx, const tenant::ID& pharmacy,
                                                            const prescriptions::PageRequest& page) override {
    return z_->ListPrescriptions(ctx, pharmacy, page);
  }
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(
      const Context& ctx, const tenant::ID& pharmacy, const prescriptions::StatusUpdate& update) override {
    return z_->UpdatePrescriptionStatus(ctx, pharmacy, update);
  }
  Error RefreshCatalogue(const Context& ctx, const tenant::ID& pharmacy) override {
    return z_->RefreshCatalogue(ctx, pharmacy);
  }

 private:
  std::shared_ptr<telemedicine::Zerediva> z_;
};

}  // namespace

std::shared_ptr<fillingCatalogueSource> zeredivaFillingCatalogue(std::shared_ptr<telemedicine::Zerediva> adapter) {
  // Null stays null rather than becoming a wrapper around nothing, since dashboardFilling tests
  // source_ itself before using it.
  if (!adapter) return nullptr;
  return std::make_shared<zeredivaCatalogue>(std::move(adapter));
}

// ---- The live dashboard source ----

dashboardFilling::dashboardFilling(std::shared_ptr<fillingCatalogueSource> source,
                                   std::shared_ptr<shop::LotSource> lots, std::shared_ptr<time::Clock> now)
    : source_(std::move(source)),
      lots_(std::move(lots)),
      now_(now ? std::move(now) : time::SystemClock()),
      catalogue_(source_) {}

Result<std::shared_ptr<const dashboardFilling::heldState>> dashboardFilling::held(const Context& ctx,
                                                                                  const tenant::ID& pharmacy) {
  // The fetch time of the adapter's held catalogue names its state (the pages of one state share it), so
  // a page of one row tells whether the built catalogue still stands.
  if (source_) {
    // A failed probe is not reported here: the code goes on to the full snapshot, which either
    // succeeds or returns its own error.
    auto first = source_->ListInventoryProducts(ctx, pharmacy, {1, 1});
    if (first) {
      std::lock_guard lock(heldMu_);
      if (auto it = held_.find(pharmacy); it != held_.end() && it->second->fetchedAt == first->FetchedAt) {
        return it->second;
      }
    }
  }
  // Built without heldMu_, so a slow build does not block other lookups. Two local callers may
  // build at the same time; each gets a complete state and the later one stays in the map.
  auto catalog = catalogue_.Snapshot(ctx, pharmacy);
  if (!catalog) return Fail(catalog.error());
  auto state = std::make_shared<heldState>();
  state->catalog = *catalog;
  // Without a supplement the time keeps its default, and the next call builds again unless the
  // adapter reports that same value.
  if ((*catalog)->Supplement) state->fetchedAt = (*catalog)->Supplement->FetchedAt;
  for (inventory::CatalogProduct& p : (*catalog)->Products()) {
    std::string key = fillingLotKey(p.Kind, p.ID);
    // try_emplace keeps the first product when two share a kind and id.
    state->products.try_emplace(std::move(key), std::move(p));
  }
  // Const from here on: a newer state replaces the map entry instead of altering this one, so
  // callers still holding it can read on without a lock.
  std::shared_ptr<const heldState> built = std::move(state);
  std::lock_guard lock(heldMu_);
  held_[pharmacy] = built;
  return built;
}

Result<std::shared_ptr<const inventory::Catalog>> dashboardFilling::heldCatalogue(const Context& ctx,
                                                                                  const tenant::ID& pharmacy) {
  auto state = held(ctx, pharmacy);
  if (!state) return Fail(state.error());
  return (*state)->catalog;
}

// An unknown product is a successful, empty optional; an error means the catalogue itself could
// not be had.
Result<std::optional<inventory::CatalogProduct>> dashboardFilling::heldProduct(const Context& ctx,
                                                                               const tenant::ID& pharmacy,
                                                                               const std::string& id,
                                                                               inventory::Kind kind) {
  auto state = held(ctx, pharmacy);
  if (!state) return Fail(state.error());
  auto it = (*state)->products.find(fillingLotKey(kind, id));
  if (it == (*state)->products.end()) return std::optional<inventory::CatalogProduct>();
  return std::optional<inventory::CatalogProduct>(it->second);
}

// The caller must hold mu_, because refreshed_ has no lock of its own. Snapshot and Batches both
// do.
Result<std::shared_ptr<const dashboardFilling::heldState>> dashboardFilling::snapshot(const Context& ctx,
                                                                                      const tenant::ID& pharmacy) {
  if (Error err = pharmacy.Validate()) return Fail(err);
  const time::Time now = now_->Now();
  auto at = refreshed_.find(pharmacy);
  if (at == refreshed_.end() || now - at->second >= kFillingCatalogueRefresh) {
    if (source_) {
      // A failed refresh ends the call even if an older catalogue is held. Its time is not
      // recorded, so the next call tries again at once.
      if (Error err = source_->RefreshCatalogue(ctx, pharmacy)) return Fail(err);
      refreshed_[pharmacy] = now;
    }
  }
  return held(ctx, pharmacy);
}

Result<std::shared_ptr<const inventory::Catalog>> dashboardFilling::Snapshot(const Context& ctx,
                                                                             const tenant::ID& pharmacy) {
  // Held through refresh and build, so simultaneous callers cause one refresh. The price is that
  // pharmacies wait for each other.
  std::lock_guard lock(mu_);
  auto state = snapshot(ctx, pharmacy);
  if (!state) return Fail(state.error());
  return (*state)->catalog;
}

Result<std::vector<inventory::Batch>> dashboardFilling::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                                const httpapi::BatchQuery& query) {
  if (Error err = checkFillingQuery(query)) return Fail(err);
  // Declared outside the locked block because the change is announced only after it ends.
  bool changed = false;
  std::function<void(const tenant::ID&)> notify;
  std::vector<inventory::Batch> rows;
  {
    // Covers the memory check and the lot read together: a second caller for the same product
    // waits, then finds the rows the first one stored.
    std::lock_guard lock(mu_);
    auto state = snapshot(ctx, pharmacy);
    if (!state) return Fail(state.error());
    const std::string key = fillingLotKey(query.Kinds[0], query.ProductID);
    auto found = (*state)->products.find(key);
    if (found == (*state)->products.end()) return Fail(apperr::New("resource.not_found"));
    // Points into the state's map and is valid only while state lives, which is to the end of this
    // block.
    const inventory::CatalogProduct* product = &found->second;
    {
      // Released before the lot read, so local readers are not held up by a slow source. The
      // catalogue was consulted first, so a product that has left it is not found even if its lots
      // are remembered.
      std::shared_lock read(stockMu_);
      if (auto p = stock_.find(pharmacy); p != stock_.end()) {
        if (auto e = p->second.find(key); e != p->second.end() && now_->Now() - e->second.at < kFillingLotMemory) {
          return e->second.rows;
        }
      }
    }
    if (!lots_) return Fail(apperr::New("internal.unavailable"));
    auto lots = readLots(ctx, *lots_, pharmacy, *product);
    // The old entry stays in place on failure, and heldBatches keeps answering with it.
    if (!lots) return Fail(lots.error());
    rows = fillingBatchesOf(*lots, *product);
    std::unique_lock write(stockMu_);
    auto& entries = stock_[pharmacy];
    auto previous = entries.find(key);
    // A first read counts as a change even when it finds no lots. Later, a lot going from 5000 to
    // 4800 is a change, while equal rows only renew the entry's time.
    changed = previous == entries.end() || previous->second.rows != rows;
    entries[key] = stockEntry{rows, now_->Now()};
    notify = onChange_;
  }
  // Runs with mu_ and stockMu_ free, so the observer may read batches from this source without a
  // deadlock.
  if (changed && notify) notify(pharmacy);
  return rows;
}

// Ignores the age of an entry: rows past kFillingLotMemory are still returned. A stored empty list
// is a success; only a product never read is cold.
Result<std::vector<inventory::Batch>> dashboardFilling::heldBatches(const tenant::ID& pharmacy,
                                                                    const std::string& key) {
  std::shared_lock read(stockMu_);
  if (auto p = stock_.find(pharmacy); p != stock_.end()) {
    if (auto e = p->second.find(key); e != p->second.end()) return e->second.rows;
  }
  return Fail(apperr::New("data.snapshot_cold"));
}

std::shared_ptr<httpapi::FillingSource> dashboardFilling::LocalFilling() {
  // shared_from_this needs this object to be owned by a shared_ptr already, as attachFillingSource
  // arranges. The local view then keeps it alive.
  return std::make_shared<localFilling>(shared_from_this());
}

void dashboardFilling::ObserveFillingChanges(std::function<void(const tenant::ID&)> fn) {
  std::unique_lock write(stockMu_);
  // There is one observer: a later call replaces the earlier, and an empty function ends the
  // notices.
  onChange_ = std::move(fn);
}

Result<std::shared_ptr<const inventory::Catalog>> localFilling::Snapshot(const Context& ctx,
                                                                         const tenant::ID& pharmacy) {
  if (Error err = ctx.Err()) return Fail(err);
  // heldCatalogue does not validate the pharmacy, so it happens here. This path also skips the
  // timed refresh.
  if (Error err = pharmacy.Validate()) return Fail(err);
  return source_->heldCatalogue(ctx, pharmacy);
}

Result<std::vector<inventory::Batch>> localFilling::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                            const httpapi::BatchQuery& query) {
  if (Error err = ctx.Err()) return Fail(err);
  if (Error err = pharmacy.Validate()) return Fail(err);
  if (Error err = checkFillingQuery(query)) return Fail(err);
  // The catalogue is not consulted, so an unknown product gives data.snapshot_cold here, where the
  // live source says resource.not_found.
  return source_->heldBatches(pharmacy, fillingLotKey(query.Kinds[0], query.ProductID));
}

// ---- The setup source ----

Result<std::shared_ptr<httpapi::FillingSource>> setupFilling::source(const Context& ctx, const tenant::ID& pharmacy) {
  if (!connection_) return Fail(apperr::New("internal.unavailable"));
  auto settings = connection_->Shop(ctx, pharmacy);
  if (!settings) return Fail(settings.error());
  // Only a forced simulated mode selects the demo side; any other setting means live. The settings
  // are read on each call, so a changed setup takes effect with the next one.
  std::shared_ptr<httpapi::FillingSource> chosen = settings->Forced == shop::Mode::kSimulated ? demo_ : live_;
  if (!chosen) return Fail(apperr::New("internal.unavailable"));
  return chosen;
}

Result<std::shared_ptr<const inventory::Catalog>> setupFilling::Snapshot(const Context& ctx,
                                                                         const tenant::ID& pharmacy) {
  auto chosen = source(ctx, pharmacy);
  if (!chosen) return Fail(chosen.error());
  return (*chosen)->Snapshot(ctx, pharmacy);
}

Result<std::vector<inventory::Batch>> setupFilling::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                            const httpapi::BatchQuery& query) {
  auto chosen = source(ctx, pharmacy);
  if (!chosen) return Fail(chosen.error());
  return (*chosen)->Batches(ctx, pharmacy, query);
}

std::shared_ptr<httpapi::FillingSource> setupFilling::LocalFilling() {
  // Wraps the local views in the same chooser, so local reads follow the pharmacy's mode too. A
  // missing side stays null and fails in source only when chosen.
  return std::make_shared<setupFilling>(connection_, live_ ? live_->LocalFilling() : nullptr,
                                        demo_ ? demo_->LocalFilling() : nullptr);
}

void setupFilling::ObserveFillingChanges(std::function<void(const tenant::ID&)> fn) {
  // Only the live side is observed. If it is null or cannot be observed, the cast gives null and
  // the function is dropped.
  if (auto* observer = dynamic_cast<httpapi::FillingChangeObserver*>(live_.get())) {
    observer->ObserveFillingChanges(std::move(fn));
  }
}

// ---- The simulated source ----

Result<std::shared_ptr<shop::Adapters>> simulatedFilling::simulated(const Context& ctx, const tenant::ID& pharmacy) {
  if (!pool_) return Fail(apperr::New("internal.unavailable"));
  auto bound = pool_->boundAdapters(ctx, pharmacy);
  if (!bound) return Fail(bound.error());
  auto& [adapters, mode] = *bound;
  // The pool decides the mode per pharmacy, so it is checked again: one bound to another mode gets
  // an error, not that mode's data.
  if (mode != shop::Mode::kSimulated || !adapters) return Fail(apperr::New("internal.unavailable"));
  return adapters;
}

Result<std::shared_ptr<const inventory::Catalog>> simulatedFilling::Snapshot(const Context& ctx,
                                                                             const tenant::ID& pharmacy) {
  auto adapters = simulated(ctx, pharmacy);
  if (!adapters) return Fail(adapters.error());
  if (!(*adapters)->catCache) return Fail(apperr::New("internal.unavailable"));
  return (*adapters)->Catalog().Read(ctx, pharmacy);
}

Result<std::vector<inventory::Batch>> simulatedFilling::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                                const httpapi::BatchQuery& query) {
  auto adapters = simulated(ctx, pharmacy);
  if (!adapters) return Fail(adapters.error());
  auto batches = (*adapters)->Batches();
  if (!batches) return Fail(apperr::New("internal.unavailable"));
  return batches->Batches(ctx, pharmacy, query);
}

// ---- Choosing and wiring ----

std::shared_ptr<httpapi::FillingSource> attachFillingSource(const fillingAttachment& in) {
  if (in.shopMode == shop::Mode::kSimulated && in.pool) return std::make_shared<simulatedFilling>(in.pool);
  // Also reached in simulated mode without a pool, which then yields no source.
  if (in.shopMode != shop::Mode::kPartnerAPI || !in.interim || !in.interimLots) return nullptr;
  auto adapter = zeredivaBehind(in.prescriptions);
  if (!adapter) return nullptr;
  auto live = std::make_shared<dashboardFilling>(zeredivaFillingCatalogue(adapter), in.interimLots, in.clock);
  // The chooser is needed only where a setup can steer the mode; otherwise the live source is used
  // directly. The pool may be null here, in which case the simulated side answers
  // internal.unavailable.
  if (in.setup && (in.setup->native() || in.setup->hasRecords())) {
    return std::make_shared<setupFilling>(in.setup, live, std::make_shared<simulatedFilling>(in.pool));
  }
  return live;
}

void wireFillingChanges(const std::shared_ptr<store::Store>& store,
                        const std::shared_ptr<httpapi::FillingSource>& filling) {
  auto tracker = datachanges::FromStore(store);
  if (!tracker) return;
  auto* observer = dynamic_cast<httpapi::FillingChangeObserver*>(filling.get());
  if (!observer) return;
  // The callback owns the tracker, so it lives as long as the source keeps the callback.
  // Publishing happens on the thread whose batch read found the change.
  observer->ObserveFillingChanges([tracker = std::move(tracker)](const tenant::ID& pharmacy) {
    tracker->Publish(pharmacy, {datachanges::kTopicInventory});
  });
}

// ---- Filling candidates ----

namespace {

// The limit key of a product of that name and PZN.
std::string productKey(const std::string& name, const std::string& pzn) {
  batchproduction::Product p;
  p.Name = name;
  p.PZN = pzn;
  return p.LimitKey();
}

}  // namespace

// These two errors mean that the data is not here yet. Callers leave a gap for them and pass on
// anything else as a failure.
bool notHeldLocally(const Error& err) {
  return errors::Is(err, shop::kErrOrderNotKnown) || apperr::HasCode(err, "data.snapshot_cold");
}

// Returns one candidate per number, in the given order and with repeats kept. An order not held
// locally keeps its number but has no products.
Result<std::vector<orders::FillingCandidate>> fillingCandidates::FillingCandidates(
    const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& numbers) {
  std::vector<orders::FillingCandidate> out;
  out.reserve(numbers.size());
  for (const std::string& n : numbers) {
    orders::FillingCandidate c;
    c.Number = n;
    out.push_back(std::move(c));
  }
  std::shared_ptr<shop::LocalOrderDetails> local = local_;
  // Optional: details without a per-pharmacy lookup are read as they are.
  if (const auto* perTenant = dynamic_cast<const tenantLocalDetails*>(local_.get())) {
    auto details = perTenant->localDetails(ctx, pharmacy);
    if (!details) {
      if (notHeldLocally(details.error())) return out;
      return Fail(details.error());
    }
    local = std::move(*details);
  }
  if (!local) return out;
  // Looks into the object local owns, so it must be taken after local was replaced by the
  // pharmacy's own details.
  const auto* pending = dynamic_cast<const shop::PendingLocalOrderDetails*>(local.get());
  // Lines with neither name nor PZN would all share this key and look like one product, so they
  // are skipped below.
  const std::string noProduct = productKey("", "");
  for (orders::FillingCandidate& c : out) {
    if (Error err = ctx.Err()) return Fail(err);
    auto order = pending ? pending->LocalOrderIncludingPending(ctx, pharmacy, c.Number)
                         : local->LocalOrder(ctx, pharmacy, c.Number);
    if (!order) {
      if (notHeldLocally(order.error())) continue;
      // Any other error discards the candidates already filled, so a caller does not mistake a
      // partial list for a full one.
      return Fail(order.error());
    }
    c.CreatedAt = order->CreatedAt;
    for (const shop::Line& line : order->Lines) {
      std::string key = productKey(line.Name, line.PZN);
      if (key == noProduct) continue;
      // Not deduplicated: two lines of the same product add its key twice.
      c.Products.push_back(std::move(key));
    }
  }
  return out;
}

}  // namespace veltrano::app
