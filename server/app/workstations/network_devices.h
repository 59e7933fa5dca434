// What stands behind the workstation gate for every paired workstation of a binding: each device's
// account-service access, the local print coordinator with the two functions it needs from the server,
// and the factory that turns one paired device into its own API handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "server/app/networkserver/networkserver.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/networkdevice.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/integrations/release/approvers.h"
#include "server/internal/networkenrollment/networkenrollment.h"
#include "server/internal/networkprinting/networkprinting.h"
#include "server/internal/repository/printing/log.h"
#include "server/internal/signin/signin.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The account service as a binding reaches it: its origin and the server's own reserved instance id,
// which no workstation may use.
struct networkAccountAuthority {
  std::string Origin;
  std::string ReservedInstanceID;
};

// Builds an account-service client from its settings.
using accountClientBuilder =
    std::function<Result<std::shared_ptr<signin::AccountClient>>(const accountservice::Config& config)>;

// A paired device's account-service access: a client for the device's instance, bound to the pharmacy
// (boundWorkstationAccount). The same access serves the device's API and the paired-workstation accounts.
// "networkenrollment: credentials unavailable" for any refusal or client failure.
networkenrollment::Factory networkAccountFactory(accountClientBuilder build, networkAccountAuthority authority);

// The accounts of a demonstration binding: the local sign-in over the setup record, only for the bound
// pharmacy "demo"; it offers no PIN sign-in.
networkenrollment::Factory demoNetworkAccounts(tenant::ID bound, std::shared_ptr<store::Store> store);

// The binding's account factory: the demonstration accounts for a demonstration binding, else the
// account-service one.
networkenrollment::Factory networkRuntimeAccounts(bool demo, const tenant::ID& bound,
                                                  std::shared_ptr<store::Store> store, accountClientBuilder build,
                                                  networkAccountAuthority authority);

// The release registry that forwards an approving pharmacist's re-authentication to a device's accounts.
using accountRegistryFunc =
    std::function<std::shared_ptr<release::Registry>(std::shared_ptr<networkenrollment::Accounts> accounts)>;

// The domain's print service behind the API's print service; the coordinator prints only through it.
class domainPrintService final : public httpapi::PrintService {
 public:
  explicit domainPrintService(printing::Service service) : service_(std::move(service)) {}
  Result<printing::Outcome> Do(const Context& ctx, const tenant::ID& pharmacy, const printing::Request& request,
                               const printing::Intent& intent) override;
  Result<printing::Document> Specimen(const Context& ctx, const tenant::ID& pharmacy, const std::string& key,
                                      const printing::Intent& intent) override;
  Result<printing::BatchRun> Batch(const Context& ctx, const tenant::ID& pharmacy,
                                   const printing::BatchRequest& request, const printing::Intent& intent) override;
  std::pair<printing::RunProgress, bool> BatchProgress(const tenant::ID& pharmacy, const std::string& run) override;
  Result<printing::Outcome> Reprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& entry,
                                    const printing::Intent& intent) override;
  const printing::Service& service() const { return service_; }

 private:
  printing::Service service_;
};

// The coordinator's reprint request for a print-log entry.
networkprinting::ReprintFunc networkReprint(std::shared_ptr<repository::printing::Repository> log);
// The coordinator's product-type document for the strict payload {"key","document"}.
networkprinting::ProductFunc networkProduct(httpapi::ProductTypeDeps deps);

// The local print coordinator over the store and the API options' print service.
Result<std::shared_ptr<networkprinting::Coordinator>> newNetworkPrintCoordinator(std::shared_ptr<store::Store> store,
                                                                                 const httpapi::Options& options);

using deviceAccountsFunc = std::function<Result<std::shared_ptr<networkenrollment::Accounts>>(
    const Context& ctx, const tenant::ID& pharmacy, const networkpairing::Device& device)>;

// What the device handler factory captures; accountsFor is the enrollment service's AccountsFor.
struct networkDeviceParts {
  deviceAccountsFunc accountsFor;
  tenant::ID pharmacy;
  httpapi::Options base;
  std::shared_ptr<httpapi::NetworkPrintService> printing;
  std::shared_ptr<stations::WorkstationRepository> workstations;
  accountRegistryFunc accountRegistry;
};

// The per-device handler: the device's accounts and approver, the server's options without device store
// and scale control, with the capture-only weighing and the management refresh refused, behind the local
// device gate and the identity route.
networkserver::HandlerFunc networkDeviceHandlers(networkDeviceParts parts);

}  // namespace veltrano::app
