// The production openers of the foreign systems beside the shop and telemedicine: the interim dashboard
// session, the filling source, the analytics history, the partner cancellation, the carrier and the
// release signing, with the small adapters that put the setup connection, the shop pool and the change
// tracker behind the interfaces those openers take.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations/integrations.h"
#include "server/app/integrations/setup_connection.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/orders/filling_sources.h"
#include "server/app/orders/interim_session.h"
#include "server/app/orders/partner_catalogues.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/integrations/carrier/carrier.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::app {

// The name the signature agent's token file is read under.
inline constexpr std::string_view kAgentTokenFileName = "VELTRANO_RELEASE_AGENT_TOKEN_FILE";

// The change tracker as the dashboard connector announces changes.
class trackerChanges final : public telemedicine::ChangePublisher {
 public:
  explicit trackerChanges(std::shared_ptr<datachanges::Tracker> tracker) : tracker_(std::move(tracker)) {}
  void Publish(const tenant::ID& tenant, const std::vector<std::string>& topics) override {
    tracker_->Publish(tenant, std::span<const std::string>(topics));
  }

 private:
  std::shared_ptr<datachanges::Tracker> tracker_;
};

// The shop pool as the acceptance stock and the simulated filling read it.
class poolAcceptance final : public acceptancePool {
 public:
  explicit poolAcceptance(std::shared_ptr<pharmacyShopPool> pool) : pool_(std::move(pool)) {}
  Result<shop::Config> config(const Context& ctx, const tenant::ID& pharmacy) override {
    return pool_->config(ctx, pharmacy);
  }
  Result<std::pair<std::shared_ptr<shop::Adapters>, shop::Mode>> boundAdapters(const Context& ctx,
                                                                               const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<pharmacyShopPool> pool_;
};

// The setup connection as the interim session and the filling source read it.
class setupConnectionSeams final : public interimSetup, public fillingSetup {
 public:
  setupConnectionSeams(std::shared_ptr<setupConnectionRecord> connection, bool native, bool records)
      : connection_(std::move(connection)), native_(native), records_(records) {}
  bool native() const override { return native_; }
  bool hasRecords() const override { return records_; }
  Result<setup::Config> load(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context& ctx,
                                                            const tenant::ID& pharmacy) const override {
    return connection_->TelemedicineCredentials(ctx, pharmacy);
  }
  Result<shop::Config> Shop(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<setupConnectionRecord> connection_;
  bool native_;
  bool records_;
};

// The carrier's shipment request through the pharmacy's bound shop adapters.
class shopShipments final : public carrier::ShipmentEndpoint {
 public:
  explicit shopShipments(std::shared_ptr<app::shopPool> pool) : pool_(std::move(pool)) {}
  Result<shop::ShipmentAnswer> CreateShipment(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                              std::string body) const override;

 private:
  std::shared_ptr<app::shopPool> pool_;
};

// Cancellations through the partner API of the pharmacy's bound shop adapters.
class partnerCanceller final : public orders::Canceller {
 public:
  explicit partnerCanceller(std::shared_ptr<app::shopPool> pool) : pool_(std::move(pool)) {}
  [[nodiscard]] Error CancelOrder(const Context& ctx, const tenant::ID& tenant, const orders::CancelTarget& target,
                                  const orders::CancelOptions& options) override;

 private:
  std::shared_ptr<app::shopPool> pool_;
};

// The record's held mail catalogue as the dashboard sessions take it. It reads the record's template
// source at each call, since the interface snapshot wiring installs the cache after the interim opens;
// the record owns the interim, so it outlives every session that asks.
heldMailCatalogueFunc heldMailCatalogueOf(const integrations& rec);

// The openers as steps of the record.
[[nodiscard]] Error preferredCatalogueStep(const Context& ctx, integrations& rec, const integrationOpening& in);
[[nodiscard]] Error openInterimStep(const Context& ctx, integrations& rec, const integrationOpening& in);
[[nodiscard]] Error attachFillingStep(const Context& ctx, integrations& rec, const integrationOpening& in);
[[nodiscard]] Error historySourceStep(const Context& ctx, integrations& rec, const integrationOpening& in);
[[nodiscard]] Error wirePartnerCancellation(const Context& ctx, integrations& rec, const integrationOpening& in);
[[nodiscard]] Error openCarrier(const Context& ctx, integrations& rec, const integrationOpening& in);
[[nodiscard]] Error openRelease(const Context& ctx, integrations& rec, const integrationOpening& in);

// The credential registry of the release: the simulated accounts when given (approving once built),
// else the account re-authenticator, else an empty simulated registry that approves nobody.
struct chosenRegistry {
  std::shared_ptr<release::Registry> registry;
  bool approves = false;
};
Result<chosenRegistry> releaseRegistry(const std::vector<release::SimulatedAccount>& accounts,
                                       std::string_view releaseKey, std::shared_ptr<release::Registry> reauth);

}  // namespace veltrano::app
