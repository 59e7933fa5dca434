/*
 * Chooses which source drives the logo cycle and fills in its options. An administered pharmacy
 * record takes precedence; otherwise the settings logos are used, if pharmacies can be resolved
 * and this is no demonstration. The callbacks hold copies of what they need, so they do not depend
 * on the integrations struct after the call.
 */
#include "server/app/logos/cycle.h"

#include <chrono>
#include <utility>

#include "server/internal/servermanagement/pharmacy.h"

namespace veltrano::app {
namespace {

class administered final : public administeredPharmacy {
 public:
  explicit administered(std::shared_ptr<servermanagement::Pharmacy> p) : p_(std::move(p)) {}
  Error EnsureLogo(const Context& ctx, const tenant::ID& pharmacy) override { return p_->EnsureLogo(ctx, pharmacy); }

 private:
  std::shared_ptr<servermanagement::Pharmacy> p_;
};

}  // namespace

std::shared_ptr<administeredPharmacy> administeredPharmacyOf(std::shared_ptr<servermanagement::Pharmacy> pharmacy) {
  // A wrapper around null would pass for a present record in buildPharmacyLogoCycle and select the
  // wrong branch.
  if (!pharmacy) return nullptr;
  return std::make_shared<administered>(std::move(pharmacy));
}

std::optional<periodicOptions> buildPharmacyLogoCycle(const logoCycleIntegrations* integrations,
                                                      const log::Logger& logger,
                                                      std::shared_ptr<logoSurface> settingsLogos) {
  periodicOptions cycle;
  cycle.Task = std::string(kLogoCycleName);
  cycle.Interval = std::chrono::seconds(60);
  cycle.Timeout = std::chrono::seconds(15);
  cycle.StartImmediately = true;
  cycle.Log = logger;
  // Returns before the demonstration check and needs no settings logos.
  if (integrations != nullptr && integrations->adminPharmacy) {
    auto admin = integrations->adminPharmacy;
    cycle.Pharmacies = integrations->dataPharmacies;
    cycle.Refresh = [admin](const Context& ctx, const tenant::ID& pharmacy) {
      return admin->EnsureLogo(ctx, pharmacy);
    };
    return cycle;
  }
  if (!settingsLogos || integrations == nullptr || !integrations->canResolve || !integrations->currentPharmacies) {
    return std::nullopt;
  }
  if (integrations->demo) {
    // An installation kind that cannot be determined counts against starting, just like a
    // demonstration.
    auto demo = integrations->demo(Context());
    if (!demo) {
      logger.Warn("app: the pharmacy logo cycle does not start; the installation kind is unknown",
                  log::Err(demo.error()));
      return std::nullopt;
    }
    if (*demo) return std::nullopt;
  }
  auto current = integrations->currentPharmacies;
  cycle.Pharmacies = [current](const Context& ctx) -> Result<std::vector<tenant::ID>> {
    auto pharmacies = current(ctx);
    // Having no pharmacy yet is an empty round, not a failed one; other errors are passed on.
    if (!pharmacies && errors::Is(pharmacies.error(), kErrNoCyclePharmacy)) return std::vector<tenant::ID>();
    return pharmacies;
  };
  auto gate = integrations->gate;
  cycle.Refresh = [gate, settingsLogos](const Context& ctx, const tenant::ID& pharmacy) -> Error {
    // Stays empty without a gate. With one, read access spans the whole refresh and is released on
    // failure too.
    std::function<void()> release;
    if (gate) {
      auto held = gate->Read(ctx);
      if (!held) return held.error();
      release = std::move(*held);
    }
    Error err = settingsLogos->EnsureCurrent(ctx, pharmacy);
    if (release) release();
    return err;
  };
  return cycle;
}

}  // namespace veltrano::app
