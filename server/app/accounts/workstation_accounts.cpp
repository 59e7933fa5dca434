/*
 * Turns the installation's identity, the pairing registry and a client builder into
 * account-service accesses for the paired workstations. pairedWorkstationAccounts checks the
 * identity against the pharmacy, lists its devices and asks the enrollment service for one access
 * per unrevoked device, keeping failures beside successes. accountsOrFailures then reduces that
 * pair to a list or one joined error. Background cycles get their identity source and the pharmacy
 * to work for from the two functions before them.
 */
#include "server/app/accounts/workstation_accounts.h"

#include <utility>

#include "base/rand.h"
#include "server/app/workstations/network_devices.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::app {

namespace {

// Forwards each operation to the one bound sign-in object. The extra bases matter because
// askEachWorkstation finds an operation by dynamic_cast: without the base, the account would be
// passed over silently.
class boundAccount final : public networkenrollment::AccountsOver<signin::Bound>,
                           public httpapi::PINSignInService,
                           public logShareAccount,
                           public serverReportAccount {
 public:
  using AccountsOver::AccountsOver;

  Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx) override { return s_->PINAccounts(ctx); }
  Result<signin::Result> SignInWithPIN(const Context& ctx, std::string_view user_id, std::string_view pin) override {
    return s_->SignInWithPIN(ctx, user_id, pin);
  }

  Result<std::int64_t> ShareLogs(const Context& ctx, const tenant::ID& pharmacy,
                                 const std::vector<accountwire::LogLine>& lines) override {
    return s_->ShareLogs(ctx, pharmacy, lines);
  }
  Result<accountwire::SignedServerReportResponse> ReportServer(const Context& ctx,
                                                               const accountservice::ServerReport& report) override {
    return s_->ReportServer(ctx, report);
  }
};

using signinClient = Result<std::shared_ptr<signin::AccountClient>>;

// The device-account factory's client builder over an account-service one.
accountClientBuilder signinClients(workstationClientBuilder build) {
  return [build = std::move(build)](const accountservice::Config& config) -> signinClient {
    auto client = build(config);
    if (!client) return Fail(client.error());
    // A builder may succeed without a client; the null is passed on as a success, so the receiver
    // has to check for it.
    if (!*client) return std::shared_ptr<signin::AccountClient>();
    return signin::ClientOf(*client);
  };
}

}  // namespace

std::shared_ptr<installationIdentitySource> cycleIdentitySource(const httpapi::Options& options,
                                                                const std::shared_ptr<store::Store>& store) {
  if (options.SetupServer) {
    auto source = std::dynamic_pointer_cast<installationIdentitySource>(options.SetupStateReader);
    // The cast gives null for a missing reader or one of another type. Otherwise the source is
    // shared with the options, not copied.
    return source && source->native() ? source : nullptr;
  }
  if (!store) return nullptr;
  return std::make_shared<installationIdentitySource>(false, setup::NewRepository(store, time::SystemClock()), nullptr,
                                                      nullptr);
}

Result<std::vector<tenant::ID>> boundPharmacies(const Context& ctx, installationIdentitySource* identity) {
  auto loaded = loadIdentity(identity, ctx);
  if (!loaded) return Fail(loaded.error());
  // No binding is a success with an empty list, so a caller has nothing to do instead of an error
  // to handle.
  if (!*loaded || (*loaded)->Demo) return std::vector<tenant::ID>{};
  return std::vector<tenant::ID>{(*loaded)->Tenant};
}

workstationAccount boundWorkstationAccount(std::shared_ptr<signin::Bound> bound) {
  return std::make_shared<boundAccount>(std::move(bound));
}

Result<pairedAccounts> pairedWorkstationAccounts(const Context& ctx, std::shared_ptr<store::Store> store,
                                                 installationIdentitySource* identity, workstationClientBuilder build,
                                                 const tenant::ID& pharmacy) {
  auto loaded = loadIdentity(identity, ctx);
  if (!loaded) return Fail(loaded.error());
  // The empty check must come first, since the other two read the loaded identity.
  if (!*loaded || !((*loaded)->Tenant == pharmacy) || (*loaded)->Demo) {
    return Fail(networkenrollment::kErrCredentialsUnavailable);
  }
  auto now = [] { return time::Now(); };
  auto registry = networkpairing::Registry::New(store, now, rand::SystemSource());
  if (!registry) return Fail(registry.error());
  auto devices = (*registry)->List(ctx, pharmacy);
  if (!devices) return Fail(devices.error());
  // Calling an empty std::function would throw, so the default is set before the builder is
  // wrapped.
  if (!build) build = accountservice::New;
  auto enrollment =
      networkenrollment::Service::New(store, now, rand::SystemSource(),
                                      networkAccountFactory(signinClients(std::move(build)),
                                                            {(*loaded)->AccountOrigin, (*loaded)->ReservedInstanceID}));
  if (!enrollment) return Fail(enrollment.error());
  pairedAccounts out;
  for (const auto& device : *devices) {
    if (device.RevokedAt) continue;
    auto accounts = (*enrollment)->AccountsFor(ctx, pharmacy, device);
    if (accounts) {
      out.accounts.push_back(std::move(*accounts));
    } else {
      // One device's failure does not stop the loop: of three devices with the second failing, two
      // accounts and one failure come back.
      out.failures.push_back(accounts.error());
    }
  }
  return out;
}

Result<std::vector<workstationAccount>> accountsOrFailures(Result<pairedAccounts> paired) {
  if (!paired) return Fail(paired.error());
  // One usable account is enough; the failures of other workstations are then dropped here.
  if (!paired->accounts.empty()) return std::move(paired->accounts);
  // Joining no failures gives no error, so a pharmacy without workstations ends in the empty list
  // below.
  if (Error err = errors::Join(paired->failures)) return Fail(err);
  return std::vector<workstationAccount>{};
}

}  // namespace veltrano::app
