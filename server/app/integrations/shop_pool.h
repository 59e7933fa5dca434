// The shop pool: every consumer inside the server takes a pharmacy's shop adapters from it. It opens a
// pharmacy's adapters on first use, keeps one set per pharmacy, builds a new set when the pharmacy's
// shop configuration changed, and closes every partner client it ever opened when the server stops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/integrations/integrations.h"
#include "server/app/prescriptions/assignment.h"
#include "server/app/scale/wiring.h"
#include "server/app/writes/partner_traffic.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Keyed with the pharmacy's source key (at least sourceid::kMinKeySize bytes), so that a stored
// fingerprint does not let a reader test guesses of the partner API key it covers.
sourceid::Digest shopConfigFingerprint(std::string_view key, const shop::Config& config);

// The time limit of a client the pool makes for the partner traffic when the configuration has none.
inline constexpr time::Duration kPoolClientTimeout = std::chrono::seconds(15);

inline const Error kErrPoolNeedsSourceKey = errors::New("app: the shop pool needs the pharmacies' source key");

// What one bind gives: the adapters, the fingerprint of the configuration in force and its mode.
struct shopBinding {
  std::shared_ptr<shop::Adapters> adapters;
  sourceid::Digest identity{};
  shop::Mode mode = shop::Mode::kNone;
};

// The shop configuration of a pharmacy, asked afresh on every bind.
using shopConfigFunc = std::function<Result<shop::Config>(const Context& ctx, const tenant::ID& pharmacy)>;

// What every pool takes.
struct shopPoolInputs {
  std::shared_ptr<time::Clock> clock;                  // the system clock when absent
  std::shared_ptr<foreignsnapshots::Store> snapshots;  // may be absent
  std::shared_ptr<zeredivaTraffic> traffic;            // may be absent
  const shop::Surfaces* surfaces = nullptr;            // absent: every open fails with kErrNoSurfaces
  telemedicine::SourceKeyFunc sourceKey;               // required: keys the fingerprint per pharmacy
};

// The builders handed to the shop: they forward to the given ones and keep a weak reference to every
// partner client built, so that closing reaches the current and the replaced clients alike without
// keeping a replaced one alive.
class closingSurfaces final : public shop::Surfaces {
 public:
  explicit closingSurfaces(const shop::Surfaces* inner) : inner_(inner) {}
  shop::DemoPharmacy DemoPharmacyAt(time::Time at) const override { return inner_->DemoPharmacyAt(at); }
  Result<std::shared_ptr<shop::Simulator>> NewSimulator(const tenant::ID& pharmacy, shop::DemoPharmacy data,
                                                        shop::Clock now) const override {
    return inner_->NewSimulator(pharmacy, std::move(data), std::move(now));
  }
  Result<std::shared_ptr<shop::Adapters>> NewAdapters(const shop::AdapterParts& parts) const override;
  // Closes every kept client still alive, once.
  void Close();

 private:
  const shop::Surfaces* inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<shop::Partner>> clients_;  // guarded by mu_
};

// One per server runtime, shared by all tasks. Lock order: the pool's lock, then (inside the
// configuration read) the installation identity's and the partner traffic's site lock; nothing calls
// back into the pool while its lock is held.
class pharmacyShopPool final : public shopPool {
 public:
  // Use newShopPool or newSetupShopPool.
  pharmacyShopPool(shopPoolInputs in, shop::Config fixed, shopConfigFunc configFor, tenant::ID owner, bool single);

  // The bind: "tenant.unknown" for an empty pharmacy, "internal.unavailable" for a pharmacy that is not
  // the single pool's owner or whose shop is off; the configuration's and the opening's errors
  // unchanged. No error changes what the pool holds.
  Result<shopBinding> bind(const Context& ctx, const tenant::ID& pharmacy);
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context& ctx, const tenant::ID& pharmacy) override;
  // A bind under a context without deadline.
  Result<std::shared_ptr<shop::Adapters>> adapters(const tenant::ID& pharmacy);
  Result<shop::Config> config(const Context& ctx, const tenant::ID& pharmacy);
  Result<std::int64_t> orderHistory(const Context& ctx, const tenant::ID& pharmacy);
  // The write queue's answer; true without one.
  Result<bool> writeLands(const Context& ctx, const tenant::ID& pharmacy, const std::string& number) const;
  // The demonstration answer; false without a test-mode hook.
  Result<bool> rehearsing(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<bool> testMode(const Context& ctx, const tenant::ID& pharmacy) override { return rehearsing(ctx, pharmacy); }
  // Ends every partner client the pool opened; a second call does nothing.
  void Close() override { surfaces_.Close(); }

  // Set once while the composition root builds the domain, before any cycle starts.
  void setTestMode(shop::RehearsingFunc hook) { hooks_->testMode = std::move(hook); }
  void setMayLand(shop::WriteLandsFunc hook) { hooks_->mayLand = std::move(hook); }

 private:
  Result<shop::Config> configLocked(const Context& ctx, const tenant::ID& pharmacy);

  shopPoolInputs in_;
  closingSurfaces surfaces_;
  shop::Config cfg_;
  shopConfigFunc configFor_;
  bool single_;
  // Shared with the configurations handed to the shop, which may outlive the pool.
  struct hooks {
    shop::RehearsingFunc testMode;
    shop::WriteLandsFunc mayLand;
    Result<bool> rehearsing(const Context& ctx, const tenant::ID& pharmacy) const;
    Result<bool> lands(const Context& ctx, const tenant::ID& pharmacy, const std::string& number) const;
  };
  std::shared_ptr<hooks> hooks_ = std::make_shared<hooks>();

  std::mutex mu_;
  tenant::ID owner_;                                             // guarded by mu_
  std::map<tenant::ID, std::shared_ptr<shop::Adapters>> built_;  // guarded by mu_
  std::map<tenant::ID, sourceid::Digest> fingerprints_;          // guarded by mu_; only with configFor_
};

// A pool from the start-up configuration, or none when the shop is off. The mode is the configuration's
// effective mode, also beside an error. A partner-api shop needs its pharmacy; with a pharmacy its
// adapters are opened at once and never rebuilt.
struct openedShopPool {
  std::shared_ptr<pharmacyShopPool> pool;
  shop::Mode mode = shop::Mode::kNone;
  Error err;
};
openedShopPool newShopPool(const tenant::ID& pharmacy, shopPoolInputs in, shop::Config fixed);

// The pool whose configuration the setup record gives per pharmacy on every bind; it serves one
// pharmacy, fixed by the first successful bind for a pharmacy other than the staging scope.
std::shared_ptr<pharmacyShopPool> newSetupShopPool(shopPoolInputs in, shopConfigFunc configFor);

// The pool as the weighing bench reads it: the bound shop's weighing adapter, admitting only what the
// filling check admits.
class weighingPool final : public weighingShopPool {
 public:
  explicit weighingPool(std::shared_ptr<pharmacyShopPool> pool) : pool_(std::move(pool)) {}
  Result<std::shared_ptr<weighing::OrderSource>> WeighingOrders(const Context& ctx, const tenant::ID& tenant,
                                                                const weighingFilling& filling) override;

 private:
  std::shared_ptr<pharmacyShopPool> pool_;
};

// The pool as the prescription assignment reads it: the bound adapters refresh an order from what the
// interim transport reads afresh.
class assignmentPool final : public assignmentShopPool {
 public:
  explicit assignmentPool(std::shared_ptr<pharmacyShopPool> pool) : pool_(std::move(pool)) {}
  Result<std::shared_ptr<assignmentAdapters>> boundAdapters(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<pharmacyShopPool> pool_;
};

}  // namespace veltrano::app
