/*
 * Builds account clients for paired workstations from the installation's stored identity.
 * pairedWorkstationAccounts() loads that identity, lists the pharmacy's devices and asks the
 * enrollment service for an account per device; the service is given the factory defined here,
 * which turns a device and its secret into a client bound to one pharmacy. Failures of single
 * devices are collected beside the accounts that worked, and accountsOrFailures() reduces the two
 * lists to one result. An absent or demo identity yields no pharmacies and no accounts.
 */
#include "server/app/workstation_accounts.h"

#include <utility>

#include "base/rand.h"
#include "base/secret.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::app {

namespace {

// One object answers for three interfaces: AccountsOver supplies the enrollment calls and the
// bound sign-in s_, and the two overrides pass log sharing and server reports to that same s_.
class boundAccount final : public networkenrollment::AccountsOver<signin::Bound>,
                           public logShareAccount,
                           public serverReportAccount {
 public:
  using AccountsOver::AccountsOver;

  Result<std::int64_t> ShareLogs(const Context& ctx, const tenant::ID& pharmacy,
                                 const std::vector<accountwire::LogLine>& lines) override {
    return s_->ShareLogs(ctx, pharmacy, lines);
  }
  Result<accountwire::SignedServerReportResponse> ReportServer(const Context& ctx,
                                                               const accountservice::ServerReport& report) override {
    return s_->ReportServer(ctx, report);
  }
};

}  // namespace

// In setup-server mode the options' state reader is used, but only if it really is an identity
// source and reports native(); otherwise the result is null. Outside that mode a new source is
// built over the store, and without a store the result is again null.
std::shared_ptr<installationIdentitySource> cycleIdentitySource(const httpapi::Options& options,
                                                                const std::shared_ptr<store::Store>& store) {
  if (options.SetupServer) {
    auto source = std::dynamic_pointer_cast<installationIdentitySource>(options.SetupStateReader);
    return source && source->native() ? source : nullptr;
  }
  if (!store) return nullptr;
  return std::make_shared<installationIdentitySource>(false, setup::NewRepository(store, time::SystemClock()), nullptr,
                                                      nullptr);
}

// Returns at most one pharmacy. A missing or demo identity gives an empty list, while a failed
// load is an error, so callers can tell the two apart.
Result<std::vector<tenant::ID>> boundPharmacies(const Context& ctx, installationIdentitySource* identity) {
  auto loaded = loadIdentity(identity, ctx);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded || (*loaded)->Demo) return std::vector<tenant::ID>{};
  return std::vector<tenant::ID>{(*loaded)->Tenant};
}

workstationAccount boundWorkstationAccount(std::shared_ptr<signin::Bound> bound) {
  return std::make_shared<boundAccount>(std::move(bound));
}

// The builder, origin and reserved ID are moved into the returned function, which therefore does
// not depend on the caller's variables and can be called once per device.
networkenrollment::Factory workstationAccountFactory(workstationClientBuilder build, std::string origin,
                                                     std::string reservedInstanceID) {
  return [build = std::move(build), origin = std::move(origin), reserved = std::move(reservedInstanceID)](
             const tenant::ID& pharmacy, const networkpairing::Device& device,
             std::string secret) -> Result<std::shared_ptr<networkenrollment::Accounts>> {
    // Declared before the checks so that the early refusals are covered as well as the normal
    // return. The secret is a by-value parameter, so this acts on the function's own string.
    secret::WipeOnExit wipe(secret);
    // Validate() returns an error, so a true value here means an invalid pharmacy. A device that
    // carries the reserved instance ID is refused like one with no ID.
    if (!build || origin.empty() || device.InstanceID.empty() || device.InstanceID == reserved || pharmacy.Validate() ||
        pharmacy.IsPlatform() || pharmacy.IsDemo()) {
      return Fail(networkenrollment::kErrCredentialsUnavailable);
    }
    accountservice::Config config;
    config.BaseURL = origin;
    config.InstanceID = device.InstanceID;
    config.Secret = accountservice::Secret(secret);
    config.Hostname = device.Name;
    auto client = build(config);
    // The builder can fail or succeed with a null client; both end in the same error.
    if (!client || !*client) return Fail(networkenrollment::kErrCredentialsUnavailable);
    auto bound = signin::NewBound(signin::ClientOf(*client), pharmacy);
    if (!bound) return Fail(bound.error());
    return boundWorkstationAccount(*bound);
  };
}

Result<pairedAccounts> pairedWorkstationAccounts(const Context& ctx, std::shared_ptr<store::Store> store,
                                                 installationIdentitySource* identity, workstationClientBuilder build,
                                                 const tenant::ID& pharmacy) {
  auto loaded = loadIdentity(identity, ctx);
  if (!loaded) return Fail(loaded.error());
  // The requested pharmacy must be the one this installation is bound to, so devices of another
  // pharmacy are refused before the registry is read.
  if (!*loaded || !((*loaded)->Tenant == pharmacy) || (*loaded)->Demo) {
    return Fail(networkenrollment::kErrCredentialsUnavailable);
  }
  auto now = [] { return time::Now(); };
  auto registry = networkpairing::Registry::New(store, now, rand::SystemSource());
  if (!registry) return Fail(registry.error());
  auto devices = (*registry)->List(ctx, pharmacy);
  if (!devices) return Fail(devices.error());
  // An empty builder selects the real account client here, before the factory, which would refuse
  // an empty one for every device.
  if (!build) build = accountservice::New;
  auto enrollment = networkenrollment::Service::New(
      store, now, rand::SystemSource(),
      workstationAccountFactory(std::move(build), (*loaded)->AccountOrigin, (*loaded)->ReservedInstanceID));
  if (!enrollment) return Fail(enrollment.error());
  pairedAccounts out;
  for (const auto& device : *devices) {
    // A revoked device is left out altogether and does not count as a failure.
    if (device.RevokedAt) continue;
    auto accounts = (*enrollment)->AccountsFor(ctx, pharmacy, device);
    // One device's error does not stop the rest: of three active devices with one failing, the
    // result holds two accounts and one failure.
    if (accounts) {
      out.accounts.push_back(std::move(*accounts));
    } else {
      out.failures.push_back(accounts.error());
    }
  }
  return out;
}

// Any working account wins: two accounts and one failure return the two accounts and drop the
// failure. With no accounts and two failures the joined error is returned, and with neither, as
// when no device is paired, an empty list.
Result<std::vector<workstationAccount>> accountsOrFailures(Result<pairedAccounts> paired) {
  if (!paired) return Fail(paired.error());
  if (!paired->accounts.empty()) return std::move(paired->accounts);
  if (Error err = errors::Join(paired->failures)) return Fail(err);
  return std::vector<workstationAccount>{};
}

}  // namespace veltrano::app
