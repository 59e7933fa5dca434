// The plug-ins in the server: the host opened over the built-in plug-ins with their routes and jobs
// built once, the plug-in operations of the server window for the bound pharmacy, and the order
// service through which plug-ins change order statuses.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/documents/pluginlabels.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/plugingate.h"
#include "server/internal/pluginhost/service.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugin/plugin.h"

namespace veltrano::app {

// The built-in plug-ins in registry order.
std::vector<std::shared_ptr<const plugin::Plugin>> builtinPlugins();

// The host service as the HTTP API's plug-in gate and status source.
class pluginGate final : public httpapi::PluginGate, public httpapi::PluginStatus {
 public:
  explicit pluginGate(std::shared_ptr<const pluginhost::Service> service) : service_(std::move(service)) {}

  Result<Context> Admit(const Context& ctx, const tenant::ID& pharmacy, std::string_view pluginID) override;
  Result<std::vector<pluginhost::Status>> List(const Context& ctx, const tenant::ID& tenant) override;

 private:
  std::shared_ptr<const pluginhost::Service> service_;
};

struct openedPlugins {
  std::shared_ptr<pluginhost::Service> service;
  std::vector<pluginhost::PluginJob> jobs;
};

// Builds the host service and, once per plug-in, its routes, administration routes and jobs; fills deps.
// The first fault clears deps and is returned.
Result<openedPlugins> openPlugins(std::shared_ptr<store::Store> st,
                                  std::vector<std::shared_ptr<const plugin::Plugin>> plugins,
                                  std::shared_ptr<time::Clock> now, const plugin::Services& services,
                                  httpapi::PluginDeps& deps);

// The print parts' plug-in host: the service's plug-ins and the gate over it, so that routes, plug-in
// labels and designed layouts are admitted by one host. Fails without a service.
pluginHostOpener pluginHostOpenerOf(std::shared_ptr<const pluginhost::Service> service);

// The plug-ins of the pharmacy this server is bound to, for the server window.
class serverPlugins final : public httpapi::ServerPlugins {
 public:
  serverPlugins(std::shared_ptr<servermanagement::ReadRepository> bound,
                std::shared_ptr<const pluginhost::Service> service, std::optional<log::Logger> logger = std::nullopt)
      : bound_(std::move(bound)), service_(std::move(service)), log_(logger ? *logger : log::Default()) {}

  Result<Context> Admit(const Context& ctx, std::string_view plugin_id) override;
  Result<std::vector<pluginhost::Status>> List(const Context& ctx) override;
  // Switched by "admin"; a success is logged.
  Result<pluginhost::Status> Switch(const Context& ctx, std::string_view plugin_id, bool enable,
                                    std::int64_t revision) override;

 private:
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  std::shared_ptr<const pluginhost::Service> service_;
  log::Logger log_;
};

// A plug-in's status change as a checked status change of the orders domain; the lock check is
// advisory, the write itself checks the status rule.
class pluginOrders final : public plugin::OrderService {
 public:
  pluginOrders(std::shared_ptr<orders::Source> source, std::shared_ptr<const stations::LockRegistry> locks,
               orders::ReleaseGuard releaseGuard, std::shared_ptr<time::Clock> now)
      : source_(std::move(source)),
        locks_(std::move(locks)),
        releaseGuard_(std::move(releaseGuard)),
        now_(std::move(now)) {}

  Result<plugin::StatusChanged> ChangeStatus(const Context& ctx, const tenant::ID& pharmacy,
                                             const plugin::StatusChange& change) override;

 private:
  // Whether the order may be in target unattended, when the source can tell.
  [[nodiscard]] Error admitUnchanged(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                     orders::Status target);

  std::shared_ptr<orders::Source> source_;  // none: every change is unavailable
  std::shared_ptr<const stations::LockRegistry> locks_;
  orders::ReleaseGuard releaseGuard_;
  std::shared_ptr<time::Clock> now_;
};

}  // namespace veltrano::app
