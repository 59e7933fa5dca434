// The settings area: each pharmacy's settings document, the checks of the partner credentials it holds
// before they are used, the pharmacy's own details as the partner platform knows them, and its logo.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/accounts/account_roster.h"
#include "server/app/writes/partner_traffic.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/integrations/shop/pharmacies.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/setup/setup.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// How long one partner check may take.
inline constexpr time::Duration kPartnerCheckDeadline = std::chrono::seconds(45);

// The outside calls of the partner checks.
struct partnerCheckProbes {
  std::function<Error(const Context&, const tenant::ID&, std::string_view base, std::string_view key)> apiKey;
  std::function<Error(const Context&, const tenant::ID&, const setup::Interim&)> login;
  std::function<Result<std::vector<shop::PartnerPharmacy>>(const Context&, const tenant::ID&, std::string_view base,
                                                           std::string_view key)>
      pharmacies;
  time::Duration deadline = kPartnerCheckDeadline;
};

// The probes over the pinned partner client, through the traffic when there is one.
partnerCheckProbes productionPartnerChecks(std::shared_ptr<zeredivaTraffic> traffic);

// The stored partner API key: "partner.not_configured" for a blank base or key, else the probe's answer.
class storedPartnerAPIKeyTest final : public httpapi::PartnerAPIKeyTest {
 public:
  explicit storedPartnerAPIKeyTest(partnerCheckProbes probes) : probes_(std::move(probes)) {}
  Error Test(const Context& ctx, const tenant::ID& tenant, const settings::Zerediva& connection) override;

 private:
  partnerCheckProbes probes_;
};

// The stored dashboard login: "partner.not_configured" for a blank URL, e-mail or password.
class storedPartnerLoginTest final : public httpapi::PartnerLoginTest {
 public:
  explicit storedPartnerLoginTest(partnerCheckProbes probes) : probes_(std::move(probes)) {}
  Error Test(const Context& ctx, const tenant::ID& tenant, const settings::Interim& login) override;

 private:
  partnerCheckProbes probes_;
};

// The own pharmacy among those the key may see, as the settings' discovered details.
class partnerPharmacySync final : public httpapi::PartnerPharmacySync {
 public:
  explicit partnerPharmacySync(partnerCheckProbes probes) : probes_(std::move(probes)) {}
  Result<settings::Discovered> Discover(const Context& ctx, const tenant::ID& tenant,
                                        const settings::Zerediva& connection) override;

 private:
  partnerCheckProbes probes_;
};

// The settings service as the settings routes take it, and the pharmacy's cached account roster in it
// as the sign-in, the accounts and operator screens, the name confirmation and the roster cycle use it.
class settingsSurface final : public httpapi::SettingsService,
                              public httpapi::AccountDirectoryCache,
                              public httpapi::accountNameRoster,
                              public accountRosterCache {
 public:
  explicit settingsSurface(std::shared_ptr<settings::Service> service) : service_(std::move(service)) {}
  const std::shared_ptr<settings::Service>& service() const { return service_; }
  Result<settings::Settings> Load(const Context& ctx, const tenant::ID& tenant) override {
    return service_->Load(ctx, tenant);
  }
  Result<settings::Settings> Patch(const Context& ctx, const tenant::ID& tenant, std::string_view patch) override {
    return service_->Patch(ctx, tenant, patch);
  }
  Result<std::vector<settings::RosterEntry>> Roster(const Context& ctx, const tenant::ID& pharmacy) override {
    return service_->Roster(ctx, pharmacy);
  }
  Error RecordAccount(const Context& ctx, const tenant::ID& pharmacy, const settings::RosterEntry& entry) override {
    return service_->RecordAccount(ctx, pharmacy, entry);
  }
  Error ReconcileAccounts(const Context& ctx, const tenant::ID& pharmacy,
                          const std::vector<settings::RosterEntry>& expected,
                          const std::vector<settings::RosterEntry>& fetched) override {
    return service_->ReconcileAccounts(ctx, pharmacy, expected, fetched);
  }
  Error UpdateAccountName(const Context& ctx, const tenant::ID& pharmacy, std::string_view account_id,
                          std::string_view name) override {
    return service_->UpdateAccountName(ctx, pharmacy, account_id, name);
  }

 private:
  std::shared_ptr<settings::Service> service_;
};

// The settings area over the repository; traffic may be absent, and the probes then go unpaced. staff
// is the pharmacy's staff records over the same repository; probes replaces the production probes when
// given.
Result<httpapi::SettingsDeps> openSettings(std::shared_ptr<repository::settings::Repository> repository,
                                           std::shared_ptr<time::Clock> clock, std::shared_ptr<zeredivaTraffic> traffic,
                                           std::shared_ptr<httpapi::StaffRecords> staff = nullptr,
                                           std::optional<partnerCheckProbes> probes = std::nullopt);

}  // namespace veltrano::app
