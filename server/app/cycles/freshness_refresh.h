// The staged data refresh: one pass over a pharmacy's partner data in a fixed order of named stages,
// each under its own time limit, with its outcome in the progress monitor, one log line per stage and
// the partner connection's health recorded at the end. Passes of one pharmacy are coalesced.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/accounts/account_roster.h"
#include "server/app/cycles/refresh_monitor.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

class shopPool;

// None means the stage is skipped.
using refreshStageFunc = std::function<Error(const Context&, const tenant::ID&)>;

// The limits of the three long stages; zero or less means the default.
struct refreshStages {
  time::Duration office{};
  time::Duration shop{};
  time::Duration prescriptions{};

  refreshStages orDefault() const;
};

// Flags of the last shop order refresh of a pharmacy, for the shop stage's line.
struct shopRefreshFacts {
  bool Replaced = false;
  bool Salvaged = false;
  bool ReuseUnproven = false;
};

inline constexpr time::Duration kStaffRosterStageLimit = std::chrono::seconds(30);
inline constexpr time::Duration kPharmacyStageLimit = std::chrono::seconds(60);
inline constexpr time::Duration kMailTemplatesStageLimit = std::chrono::seconds(15);
inline constexpr time::Duration kFillingLotsStageLimit = std::chrono::seconds(90);

// The shares of the pass's remaining time (none without a deadline); a result of 0 means no limit of
// the stage's own.
time::Duration prescriptionShare(std::optional<time::Duration> left, time::Duration limit);
time::Duration officeShare(std::optional<time::Duration> left, time::Duration limit);
time::Duration catalogueShare(std::optional<time::Duration> left);
// What is left of ctx's deadline now; none without one.
std::optional<time::Duration> timeLeft(const Context& ctx);

// work under its own limit (none for 0 or less); an uncoded end of time or cancellation becomes
// "data.refresh_incomplete".
[[nodiscard]] Error runStage(const Context& ctx, time::Duration limit,
                             const std::function<Error(const Context&)>& work);

// The partner connection's failure that err stands for, if any.
std::optional<analytics::FailureCode> upstreamFailureOf(const Error& err);
// A short class of err's cause for the log.
std::string stageCauseClass(const Error& err);
// The innermost uncoded cause; none when there is none or the chain is deeper than 16.
Error causeLeaf(const Error& err, int depth);

// The shop stage over the pool: bind the pharmacy's adapters, then refresh their cached reads.
refreshStageFunc shopStage(std::shared_ptr<shopPool> pool);

class freshnessRefresh final : public httpapi::AnalyticsRefresh, public httpapi::AnalyticsRefreshStatus {
 public:
  std::shared_ptr<staffRosterGate> staffRoster;
  refreshStageFunc mailTemplates;
  refreshStageFunc filling;
  refreshStageFunc pharmacy;
  refreshStageFunc shop;
  refreshStageFunc office;
  std::shared_ptr<prescriptions::Source> rxSource;
  refreshStages stages;
  std::optional<log::Logger> logger;
  std::shared_ptr<analytics::ConnectionHealth> health;
  std::shared_ptr<time::Clock> now;  // the system clock when null
  std::function<std::optional<shopRefreshFacts>(const tenant::ID&)> coverage;
  std::shared_ptr<refreshMonitor> monitor;

  Error Refresh(const Context& ctx, const tenant::ID& pharmacy) override;
  bool RefreshRunning(const tenant::ID& pharmacy) override;
  // The callers waiting for the pharmacy's running pass.
  std::size_t joinedRefreshes(const tenant::ID& pharmacy) const { return flight_.Waiting(pharmacy); }

  [[nodiscard]] Error runNamedStage(const Context& ctx, const tenant::ID& pharmacy, const std::string& name,
                                    time::Duration limit, const std::function<Error(const Context&)>& work);
  void recordHealth(const tenant::ID& pharmacy, const std::vector<Error>& errs);

 private:
  time::Time clock() const;
  std::vector<Error> pass(const Context& ctx, const tenant::ID& pharmacy);

  singleflight::Group<tenant::ID, std::monostate> flight_;
};

}  // namespace veltrano::app
