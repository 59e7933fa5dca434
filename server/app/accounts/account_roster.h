// The account roster cycle keeps each pharmacy's cached roster of its accounts at the account service
// current, asking through the paired workstations' access on behalf of an account it already knows; the
// staff roster gate lets the staged data refresh wait once for the pharmacy's first roster attempt.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/accounts/workstation_accounts.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kAccountRosterSyncID = "account-roster-sync";
inline constexpr std::string_view kStaffRosterNotRun = "staff roster has not run yet";

// The cached roster: the settings service.
class accountRosterCache {
 public:
  virtual ~accountRosterCache() = default;
  virtual Result<std::vector<settings::RosterEntry>> Roster(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // "resource.conflict" when the roster is no longer expected.
  [[nodiscard]] virtual Error ReconcileAccounts(const Context& ctx, const tenant::ID& pharmacy,
                                                const std::vector<settings::RosterEntry>& expected,
                                                const std::vector<settings::RosterEntry>& fetched) = 0;
};

using accountDirectories = std::vector<std::shared_ptr<httpapi::AccountDirectory>>;

// A paired workstation's access as an account directory.
std::shared_ptr<httpapi::AccountDirectory> workstationDirectoryOf(workstationAccount account);

// One pharmacy's roster work of the cycle.
struct accountRosterRefresh {
  // After a successful reconciliation.
  std::function<Error(const Context& ctx, const tenant::ID& pharmacy)> observed;
  std::shared_ptr<accountRosterCache> cache;
  // The accesses to ask, in order.
  std::function<Result<accountDirectories>(const Context& ctx, const tenant::ID& pharmacy)> directories;
  // After every attempt.
  std::function<void(const tenant::ID& pharmacy, const Error& err)> attempted;

  [[nodiscard]] Error run(const Context& ctx, const tenant::ID& pharmacy) const;
  [[nodiscard]] Error refresh(const Context& ctx, const tenant::ID& pharmacy) const;
};

// The time of the last successful roster pass, for the sync status.
class accountRosterStatus final : public httpapi::AnalyticsFreshness {
 public:
  accountRosterStatus(std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> now)
      : store_(std::move(store)), now_(std::move(now)) {}

  // Rewrites "account-roster-sync" with the clock's time, whatever its version.
  [[nodiscard]] Error record(const Context& ctx, const tenant::ID& pharmacy) const;
  // One input "account-roster"; none for "demo" and "zerediva-staging".
  Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context& ctx, const tenant::ID& pharmacy) override;

  void setCycle(std::weak_ptr<const periodicCycle> cycle) { cycle_ = std::move(cycle); }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<time::Clock> now_;
  std::weak_ptr<const periodicCycle> cycle_;
};

// Ties the refresh's "staff-roster" stage to the roster cycle, which it wakes.
class staffRosterGate {
 public:
  staffRosterGate() : wake_(std::make_shared<wakeChannel>()) {}

  void arm();
  bool isArmed() const;
  // Armed, and the pharmacy is neither "demo" nor "zerediva-staging".
  bool waitsFor(const tenant::ID& pharmacy) const;
  // The latest finished attempt's error; waits (waking the cycle) only once for an unfinished attempt.
  [[nodiscard]] Error await(const Context& ctx, const tenant::ID& pharmacy);
  void finished(const tenant::ID& pharmacy, const Error& err);
  const std::shared_ptr<wakeChannel>& wakeups() const { return wake_; }

 private:
  struct attempt {
    bool done = false;
    Error last;
    bool waited = false;
  };
  attempt& of(const tenant::ID& pharmacy);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::map<tenant::ID, attempt> tenants_;
  std::shared_ptr<wakeChannel> wake_;
};

// The cycle, or none without a settings service that keeps the roster, a store or an installation
// identity. Arms the gate and sets the options' ServerAdditionalSync to the roster status.
std::shared_ptr<periodicCycle> buildAccountRosterCycle(std::shared_ptr<store::Store> store, httpapi::Options& options,
                                                       workstationClientBuilder build,
                                                       std::shared_ptr<staffRosterGate> gate);

}  // namespace veltrano::app
