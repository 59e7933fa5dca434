// The lots ("Chargen") a filling station offers for a catalogue product, and the catalogue they are
// looked up in: live from the partner's dashboard with a short memory, from that memory alone for
// background requests, from the shop simulator, or chosen per pharmacy from the setup record; and the
// filling sequence's candidates from the locally held order details.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/orders/partner_catalogues.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// A lot list read from the dashboard is answered from memory this long.
inline constexpr time::Duration kFillingLotMemory = std::chrono::seconds(30);
// The dashboard catalogue is refreshed at most this often per pharmacy.
inline constexpr time::Duration kFillingCatalogueRefresh = std::chrono::seconds(90);

// The kind word, ":" and the catalogue product's ID.
std::string fillingLotKey(inventory::Kind kind, const std::string& productID);
// One lot of the product as a batch row.
inventory::Batch fillingBatchOf(const shop::Lot& lot, const inventory::CatalogProduct& product);
std::vector<inventory::Batch> fillingBatchesOf(const std::vector<shop::Lot>& lots,
                                               const inventory::CatalogProduct& product);
// The variant lots when the product is a variant and the source offers them, else its lots.
Result<std::vector<shop::Lot>> readLots(const Context& ctx, const shop::LotSource& lots, const tenant::ID& pharmacy,
                                        const inventory::CatalogProduct& product);
// "request.invalid_parameter" unless the query names a product and exactly one kind.
[[nodiscard]] Error checkFillingQuery(const httpapi::BatchQuery& query);
// The part of the Zerediva adapter the dashboard source needs.
class fillingCatalogueSource : public prescriptions::Source {
 public:
  [[nodiscard]] virtual Error RefreshCatalogue(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The Zerediva adapter as the dashboard source takes it.
std::shared_ptr<fillingCatalogueSource> zeredivaFillingCatalogue(std::shared_ptr<telemedicine::Zerediva> adapter);

class dashboardFilling final : public httpapi::FillingSource,
                               public httpapi::FillingChangeObserver,
                               public std::enable_shared_from_this<dashboardFilling> {
 public:
  dashboardFilling(std::shared_ptr<fillingCatalogueSource> source, std::shared_ptr<shop::LotSource> lots,
                   std::shared_ptr<time::Clock> now);

  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                const httpapi::BatchQuery& query) override;
  std::shared_ptr<httpapi::FillingSource> LocalFilling() override;
  void ObserveFillingChanges(std::function<void(const tenant::ID&)> fn) override;

  // The dashboard catalogue as the adapter holds it, without a refresh.
  Result<std::shared_ptr<const inventory::Catalog>> heldCatalogue(const Context& ctx, const tenant::ID& pharmacy);
  // The first product of that ID and kind in the held catalogue; none when it has none.
  Result<std::optional<inventory::CatalogProduct>> heldProduct(const Context& ctx, const tenant::ID& pharmacy,
                                                               const std::string& id, inventory::Kind kind);
  // The remembered rows of a lot key, whatever their age; "data.snapshot_cold" without an entry.
  Result<std::vector<inventory::Batch>> heldBatches(const tenant::ID& pharmacy, const std::string& key);
  const std::shared_ptr<shop::LotSource>& lots() const { return lots_; }

 private:
  struct stockEntry {
    std::vector<inventory::Batch> rows;
    time::Time at;
  };
  // A held catalogue built once per catalogue state, with its products by lot key.
  struct heldState {
    time::Time fetchedAt;
    std::shared_ptr<const inventory::Catalog> catalog;
    std::unordered_map<std::string, inventory::CatalogProduct> products;  // the first of each lot key
  };
  // The built state while the adapter's first page names the same catalogue state, else a new one.
  Result<std::shared_ptr<const heldState>> held(const Context& ctx, const tenant::ID& pharmacy);
  // The catalogue step; mu_ is held.
  Result<std::shared_ptr<const heldState>> snapshot(const Context& ctx, const tenant::ID& pharmacy);

  const std::shared_ptr<fillingCatalogueSource> source_;
  const std::shared_ptr<shop::LotSource> lots_;
  const std::shared_ptr<time::Clock> now_;
  dashboardCatalogue catalogue_;

  std::mutex mu_;                               // serialises every live read, across pharmacies
  std::map<tenant::ID, time::Time> refreshed_;  // guarded by mu_
  std::shared_mutex stockMu_;                   // guards stock_ and onChange_
  std::map<tenant::ID, std::map<std::string, stockEntry>> stock_;
  std::function<void(const tenant::ID&)> onChange_;
  std::mutex heldMu_;  // guards held_ only, never across a read
  std::map<tenant::ID, std::shared_ptr<const heldState>> held_;
};

// The held-only view of a dashboard source: never contacts the partner, never waits for its reads.
class localFilling final : public httpapi::FillingSource {
 public:
  explicit localFilling(std::shared_ptr<dashboardFilling> source) : source_(std::move(source)) {}
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                const httpapi::BatchQuery& query) override;

 private:
  std::shared_ptr<dashboardFilling> source_;
};

// The setup connection as the filling sources read it.
class fillingSetup {
 public:
  virtual ~fillingSetup() = default;
  // The installation identity is the native server.
  virtual bool native() const = 0;
  // A setup record store is there.
  virtual bool hasRecords() const = 0;
  // The shop settings of the pharmacy's setup record; simulated is forced for a demonstration.
  virtual Result<shop::Config> Shop(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// Demonstration lots where the setup record forces the simulated shop, live lots otherwise.
class setupFilling final : public httpapi::FillingSource, public httpapi::FillingChangeObserver {
 public:
  setupFilling(std::shared_ptr<fillingSetup> connection, std::shared_ptr<httpapi::FillingSource> live,
               std::shared_ptr<httpapi::FillingSource> demo)
      : connection_(std::move(connection)), live_(std::move(live)), demo_(std::move(demo)) {}

  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                const httpapi::BatchQuery& query) override;
  std::shared_ptr<httpapi::FillingSource> LocalFilling() override;
  void ObserveFillingChanges(std::function<void(const tenant::ID&)> fn) override;

  // The source that answers the pharmacy; "internal.unavailable" when that side is missing.
  Result<std::shared_ptr<httpapi::FillingSource>> source(const Context& ctx, const tenant::ID& pharmacy);
  const std::shared_ptr<httpapi::FillingSource>& live() const { return live_; }
  void setLive(std::shared_ptr<httpapi::FillingSource> live) { live_ = std::move(live); }

 private:
  std::shared_ptr<fillingSetup> connection_;
  std::shared_ptr<httpapi::FillingSource> live_;  // may be absent
  std::shared_ptr<httpapi::FillingSource> demo_;  // may be absent
};

// The catalogue and lots of the shop simulator.
class simulatedFilling final : public httpapi::FillingSource, public std::enable_shared_from_this<simulatedFilling> {
 public:
  explicit simulatedFilling(std::shared_ptr<acceptancePool> pool) : pool_(std::move(pool)) {}
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                const httpapi::BatchQuery& query) override;
  std::shared_ptr<httpapi::FillingSource> LocalFilling() override { return shared_from_this(); }

 private:
  Result<std::shared_ptr<shop::Adapters>> simulated(const Context& ctx, const tenant::ID& pharmacy);
  std::shared_ptr<acceptancePool> pool_;
};

// What choosing the filling source reads of the integrations.
struct fillingAttachment {
  shop::Mode shopMode = shop::Mode::kNone;
  std::shared_ptr<acceptancePool> pool;                  // may be absent
  bool interim = false;                                  // an interim dashboard transport is held
  std::shared_ptr<shop::LotSource> interimLots;          // the interim transport's lots; may be absent
  std::shared_ptr<prescriptions::Source> prescriptions;  // may be absent
  std::shared_ptr<fillingSetup> setup;                   // may be absent
  std::shared_ptr<time::Clock> clock;
};

// The installation's filling source; none when no case applies.
std::shared_ptr<httpapi::FillingSource> attachFillingSource(const fillingAttachment& in);

// Publishes "inventory" for a pharmacy whose live lots changed, through the tracker behind the store;
// nothing without a tracker or a source that tells of changes.
void wireFillingChanges(const std::shared_ptr<store::Store>& store,
                        const std::shared_ptr<httpapi::FillingSource>& filling);

// The shop's "order not known" or "data.snapshot_cold".
bool notHeldLocally(const Error& err);

// Local order details that are kept per pharmacy.
class tenantLocalDetails {
 public:
  virtual ~tenantLocalDetails() = default;
  // "data.snapshot_cold" when the pharmacy's shop keeps none.
  virtual Result<std::shared_ptr<shop::LocalOrderDetails>> localDetails(const Context& ctx,
                                                                        const tenant::ID& pharmacy) const = 0;
};

// The filling sequence's candidates: creation time and product keys of the locally held orders.
class fillingCandidates final : public httpapi::FillingCandidateReader {
 public:
  explicit fillingCandidates(std::shared_ptr<shop::LocalOrderDetails> local) : local_(std::move(local)) {}
  Result<std::vector<orders::FillingCandidate>> FillingCandidates(const Context& ctx, const tenant::ID& pharmacy,
                                                                  const std::vector<std::string>& numbers) override;

 private:
  std::shared_ptr<shop::LocalOrderDetails> local_;
};

}  // namespace veltrano::app
