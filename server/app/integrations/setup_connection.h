// The setup connection: per pharmacy and afresh on every call, the shop configuration in force, the
// dashboard login, whether the installation is a demonstration and which pharmacy it is bound to, joined
// from the installation identity and the pharmacy's settings. Beside it the start-up override rules that
// decide whether the environment or the setup connection owns the shop and telemedicine connections.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "server/app/common/identity.h"
#include "server/app/integrations/integrations.h"
#include "server/app/writes/partner_traffic.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/setup/repository.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline const Error kErrSetupNamesNoPharmacy = errors::New("app: the encrypted setup record names no pharmacy");
inline const Error kErrForeignPharmacy =
    errors::New("app: the setup connection does not belong to the requesting pharmacy");
inline const Error kErrNoTenantSettings = errors::New("app: the setup connection has no tenant settings source");

// A pharmacy's settings as the setup connection sees them.
struct connectionSettings {
  bool demo = false;
  settings::Settings settings;
};

struct setupConnectionParts {
  std::shared_ptr<setup::Repository> repo;                     // may be absent
  std::shared_ptr<installationIdentitySource> identity;        // required
  std::shared_ptr<repository::settings::Repository> settings;  // may be absent
  std::shared_ptr<zeredivaTraffic> traffic;                    // may be absent
  // The staged server-management configuration of a native installation; absent elsewhere.
  std::function<Result<servermanagement::Configuration>(const Context&)> staged;
  // The shop's HTTP client; pinnedPartnerClient when absent.
  std::function<std::shared_ptr<http::Client>()> pinnedClient;
  // Sees the serialised staged document after it was overwritten, on every way out (for tests).
  std::function<void(const std::string&)> stagedWiped;
};

// Holds no state of its own; called from many tasks at once.
class setupConnectionRecord final : public setupConnection, public telemedicine::CredentialSource {
 public:
  explicit setupConnectionRecord(setupConnectionParts parts) : p_(std::move(parts)) {}

  Result<connectionSettings> loadSettings(const Context& ctx, const tenant::ID& pharmacy) const;
  // loadSettings; a successful non-demonstration load registers the pharmacy's site credential.
  Result<connectionSettings> load(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<std::optional<tenant::ID>> boundPharmacy(const Context& ctx) override;
  siteFound siteCredential(const Context& ctx) const;
  Result<shop::Config> Shop(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context& ctx,
                                                            const tenant::ID& pharmacy) const override;
  Result<bool> Demo(const Context& ctx) const;
  // The staging scope's settings, only for a native installation not yet bound.
  Result<connectionSettings> stagedSettings(const Context& ctx) const;

 private:
  Result<std::optional<tenant::ID>> bound(const Context& ctx) const;

  setupConnectionParts p_;
};

// The start-up override rules.
bool setupOwnsShop(const config::ShopConfig& options);
bool setupOwnsTelemedicine(const config::TelemedicineConfig& options);
[[nodiscard]] Error validateSetupShopOverride(const tenant::ID& pharmacy, const config::ShopConfig& options);
[[nodiscard]] Error validateSetupTelemedicineOverride(const tenant::ID& pharmacy,
                                                      const config::TelemedicineConfig& options);

}  // namespace veltrano::app
