// The handler of the server's TLS listener for workstations: the pairing routes at any time, and every
// other request only once the server has an approved pharmacy binding, through the workstation gate built
// once for that binding. A changed binding is refused until it returns or the server restarts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/app/common/identity.h"
#include "server/app/workstations/network_devices.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/servermanagement/clients.h"
#include "server/internal/store/store.h"

namespace veltrano::datachanges {
class Tracker;
}

namespace veltrano::app {

class updateService;
class serverTLS;

// The time a request waits for the binding, and a load runs at most.
inline constexpr time::Duration kNetworkReadyLimit = std::chrono::seconds(5);
// The most time between two full loads of the binding while the gate serves.
inline constexpr time::Duration kNetworkRecheckInterval = std::chrono::seconds(10);

// Builds the gate for one binding.
using networkGateConstructor = std::function<Result<std::shared_ptr<http::Handler>>(
    const installationIdentity& identity, const networkAccountAuthority& authority)>;

class networkDomainRuntime final : public http::Handler, public std::enable_shared_from_this<networkDomainRuntime> {
 public:
  struct Parts {
    std::shared_ptr<store::Store> store;
    httpapi::Options base;
    accountClientBuilder build;
    std::shared_ptr<http::Handler> pairing;
    std::shared_ptr<servermanagement::PairedClients> clients;
    std::shared_ptr<updateService> updates;
    std::shared_ptr<serverTLS> trust;
    std::shared_ptr<networkserver::ClientLogs> logs;
    // buildHandler when unset.
    networkGateConstructor construct;
    // The system clock when unset.
    std::function<time::Time()> now;
    // How long a request waits for the binding and a load may run.
    time::Duration limit = kNetworkReadyLimit;
  };

  static std::shared_ptr<networkDomainRuntime> New(Parts parts);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The gate for one binding with everything behind it.
  Result<std::shared_ptr<http::Handler>> buildHandler(const installationIdentity& identity,
                                                      const networkAccountAuthority& authority);

  // The gate when the binding allows it, within 5 s.
  Result<std::shared_ptr<http::Handler>> ready(const Context& ctx);
  Result<std::shared_ptr<http::Handler>> load(const Context& ctx);

 private:
  explicit networkDomainRuntime(Parts parts) : parts_(std::move(parts)) {}

  std::shared_ptr<http::Handler> validated(const Context& ctx);
  bool bindingChanged(const Context& ctx, const tenant::ID& pharmacy, const std::string& cursor);
  Result<std::shared_ptr<http::Handler>> revalidate(const Context& ctx);
  void recheck();
  // The gate when it is built and not dirty.
  std::shared_ptr<http::Handler> usable();
  Result<std::shared_ptr<http::Handler>> accept(std::shared_ptr<http::Handler> gate,
                                                const networkAccountAuthority& authority, const std::string& cursor,
                                                const installationIdentity& identity);
  Error refuse(Error err);
  time::Time clock() const;
  static std::string changePosition(const Context& ctx, datachanges::Tracker* tracker, const tenant::ID& tenant);

  struct pendingLoad {
    sync::Event done;
    std::optional<Result<std::shared_ptr<http::Handler>>> result;
  };

  Parts parts_;
  singleflight::Group<int, std::shared_ptr<http::Handler>> loads_;

  std::mutex state_;
  std::shared_ptr<http::Handler> handler_;
  installationIdentity identity_;
  networkAccountAuthority authority_;
  std::string cursor_;
  time::Time checked_{};
  time::Time attempted_{};
  bool dirty_ = false;
  // The revalidation in flight; waiters share its result.
  std::shared_ptr<pendingLoad> pending_;
};

}  // namespace veltrano::app
