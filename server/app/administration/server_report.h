// The server report: once a minute the server tells the account service its version, its start and its
// paired workstations, and receives the update schedule held for it. The server has no account-service
// identity of its own, so every question goes through the paired workstations' accounts in turn until
// one is accepted; the log sharing and the account roster use the same failover.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/accounts/workstation_accounts.h"
#include "server/app/common/identity.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/updates/update_cycle.h"
#include "server/app/updates/update_service.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The scheduled updates as the report sees them.
class scheduleSink {
 public:
  virtual ~scheduleSink() = default;
  // A report pass has run.
  virtual void Asked() = 0;
  [[nodiscard]] virtual Error Receive(const Context& ctx, const tenant::ID& pharmacy,
                                      const accountwire::SignedServerReportResponse& answer) = 0;
  virtual Result<accountwire::ServerUpdateState> State(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

std::shared_ptr<scheduleSink> scheduleSinkOf(std::shared_ptr<scheduledUpdates> updates);

inline constexpr std::size_t kMaxReportedClients = 200;

// The rows that are not revoked, at most the first 200, in the account service's form.
std::vector<accountwire::ServerClient> reportedClients(const std::vector<servermanagement::Client>& rows);

struct serverReport {
  std::string version;
  time::Time startedAt;
  std::function<Result<std::vector<servermanagement::Client>>(const Context& ctx)> clients;
  std::function<Result<std::vector<workstationAccount>>(const Context& ctx, const tenant::ID& pharmacy)> accounts;
  std::shared_ptr<scheduleSink> schedules;  // optional

  // One pass for the pharmacy.
  [[nodiscard]] Error run(const Context& ctx, const tenant::ID& pharmacy) const;
};

inline constexpr std::string_view kServerReportCycle = "server report";
inline constexpr std::string_view kScheduledUpdateCycle = "scheduled update";

// The "server report" cycle over the paired workstations' accounts; none without a registry.
std::optional<periodicOptions> buildServerReportCycle(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<installationIdentitySource> identity,
                                                      workstationClientBuilder build,
                                                      std::shared_ptr<servermanagement::Clients> registry,
                                                      time::Time startedAt, std::shared_ptr<scheduleSink> sink);

// The "scheduled update" cycle over the scheduled updates' pass, or none without them.
std::optional<periodicOptions> buildScheduledUpdateCycle(std::shared_ptr<installationIdentitySource> identity,
                                                         std::shared_ptr<scheduledUpdates> updates);

// The two cycles of the native server; either may be absent.
struct nativeServerReporting {
  std::optional<periodicOptions> report;
  std::optional<periodicOptions> scheduled;
};

// Nothing without an update service or a store, or when a set-up server's reader is not a native
// server's identity; only the report cycle, without schedules, while updates are disabled; no report
// cycle without a registry. build defaults to the account-service client; trustedKeys are the
// update-schedule keys by id.
nativeServerReporting buildNativeServerReporting(std::shared_ptr<store::Store> store, const httpapi::Options& options,
                                                 workstationClientBuilder build,
                                                 std::shared_ptr<servermanagement::Clients> registry,
                                                 time::Time startedAt, std::shared_ptr<updateService> updates,
                                                 std::map<std::string, std::string> trustedKeys);

}  // namespace veltrano::app
