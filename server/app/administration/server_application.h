// The server window's HTTP application: the administration surface with every view it reads, the pairing
// that the administrator's approvals and the workstations' network-setup routes share, and the handler of
// those routes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_runtime.h"
#include "server/app/workstations/network_devices.h"
#include "server/app/workstations/network_runtime.h"
#include "server/internal/config/config.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/servermanagement/clients.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/setup/partner.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

class serverTLS;

// The configured address without surrounding white space; when blank, the production portal in a
// production environment, else the test portal.
std::string pairingAccountAddress(std::string_view configured, config::Environment env);

// Clients of the factory (accountservice::New when empty) that make exactly one attempt per call, so
// that a pairing step never waits on retries.
accountClientBuilder oneAttemptClients(accountClientBuilder factory);

using pairingClientBuilder =
    std::function<Result<std::shared_ptr<accountservice::Client>>(const accountservice::Config& config)>;
pairingClientBuilder oneAttemptPairingClients(pairingClientBuilder factory);

// The server's pharmacy record over the one logo fetcher, with the probe and the per-pharmacy source key
// the caller hands in.
std::shared_ptr<servermanagement::Pharmacy> newServerPharmacy(std::shared_ptr<store::Store> store,
                                                              std::shared_ptr<servermanagement::DataGate> gate,
                                                              servermanagement::PharmacyProbe probe,
                                                              servermanagement::PharmacyLogoFetch logos,
                                                              std::string sourceKey, std::function<time::Time()> now);

// The probe over the settings' partner pharmacy sync; none without one.
servermanagement::PharmacyProbe partnerPharmacyProbe(std::shared_ptr<httpapi::PartnerPharmacySync> sync);

// The connection file for new workstations: the listener of the certificate lifecycle when there is one
// (so they pin the CA active now), else the configured listener.
using connectionFileExport = std::function<Result<std::string>(const Context& ctx)>;

// The plug-in view over the read side; none unless the gate is the plug-in host.
using serverPluginsBuilder = std::function<std::shared_ptr<httpapi::ServerPlugins>(
    std::shared_ptr<servermanagement::ReadRepository> bound, std::shared_ptr<httpapi::PluginGate> gate,
    const log::Logger& logger)>;

struct applicationOptions {
  Config config;
  // The account-service base address configured for the pairing; blank: the built-in portal.
  std::string accountServiceBase;
  // accountservice::New when unset.
  pairingClientBuilder accounts;
  std::shared_ptr<serverTLS> tls;
  std::optional<log::Logger> logger;
  // The system clock and random source when unset.
  std::function<time::Time()> now;
  std::shared_ptr<rand::Source> random;
  // The one logo fetcher the domain's pharmacy service uses as well.
  servermanagement::PharmacyLogoFetch logos;
  // The installation's key for the pharmacy's source digests.
  std::string sourceKey;
  // The pharmacy's time zone; pharmacyLocation when unset.
  std::function<Result<time::Zone>()> zone;
  // The plug-in view; no plug-in view when unset.
  serverPluginsBuilder plugins;
  httpapi::Options api;
};

// Serves every request through the administration handler; the composition reads the other two.
class serverManagementApplication final : public http::Handler {
 public:
  serverManagementApplication(std::shared_ptr<http::Handler> administration,
                              std::shared_ptr<http::Handler> networkSetup,
                              std::shared_ptr<servermanagement::PairedClients> clients)
      : administration_(std::move(administration)),
        networkSetup_(std::move(networkSetup)),
        clients_(std::move(clients)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { administration_->ServeHTTP(w, r); }

  const std::shared_ptr<http::Handler>& administration() const { return administration_; }
  const std::shared_ptr<http::Handler>& networkSetup() const { return networkSetup_; }
  const std::shared_ptr<servermanagement::PairedClients>& clients() const { return clients_; }

 private:
  std::shared_ptr<http::Handler> administration_;
  std::shared_ptr<http::Handler> networkSetup_;
  std::shared_ptr<servermanagement::PairedClients> clients_;
};

// The window's application; without a server listener in the configuration the plain API handler.
// The API options in options are filled with the server-side views.
Result<std::shared_ptr<http::Handler>> newApplicationHTTP(std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<setup::PartnerVerification> proof,
                                                          applicationOptions& options);

// The workstation listener's runtime over the window's application (its network-setup handler and its
// registry of paired workstations), put into the server runtime for the listener to serve.
std::shared_ptr<networkDomainRuntime> attachNetworkRuntime(serverRuntime& runtime,
                                                           const serverManagementApplication& application,
                                                           networkDomainRuntime::Parts parts);

}  // namespace veltrano::app
