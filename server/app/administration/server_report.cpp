/*
 * Builds the two periodic cycles of the native server and runs the report pass. A pass collects
 * the version, start, clients and update state into one report, then offers it to the paired
 * workstations' accounts until one answer is accepted, and passes that answer to the schedule
 * sink. The scheduled update cycle runs on the same scheduledUpdates object that sits behind the
 * sink, so what the report receives reaches the object whose pass the other cycle runs. Without
 * enabled updates there is no sink, and the report goes out without an update state.
 */
#include "server/app/administration/server_report.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "server/app/updates/native_selfupdate.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/version/version.h"

namespace veltrano::app {
namespace {

// The bound pharmacy of the report cycles: none without an identity or for a demonstration installation.
pharmacyList reportCyclePharmacies(std::shared_ptr<installationIdentitySource> identity) {
  // The list keeps its own share of the identity, because the options holding it outlive the
  // builder's arguments.
  return [identity = std::move(identity)](const Context& ctx) { return boundPharmacies(ctx, identity.get()); };
}

constexpr time::Duration kReportInterval = std::chrono::seconds(60);
constexpr time::Duration kReportTimeout = std::chrono::seconds(30);
constexpr time::Duration kScheduledUpdateTimeout = std::chrono::hours(2);

Error unavailable() { return apperr::New("internal.unavailable"); }

// Forwards to the scheduled updates, so the report depends only on scheduleSink. The pointer must
// not be null; scheduleSinkOf sees to that.
class updatesSink final : public scheduleSink {
 public:
  explicit updatesSink(std::shared_ptr<scheduledUpdates> updates) : updates_(std::move(updates)) {}
  void Asked() override { updates_->Asked(); }
  Error Receive(const Context& ctx, const tenant::ID& pharmacy,
                const accountwire::SignedServerReportResponse& answer) override {
    return updates_->Receive(ctx, pharmacy, answer);
  }
  Result<accountwire::ServerUpdateState> State(const Context& ctx, const tenant::ID& pharmacy) override {
    return updates_->State(ctx, pharmacy);
  }

 private:
  std::shared_ptr<scheduledUpdates> updates_;
};

// Leaves Refresh unset; each builder adds its own pass before handing the options out.
periodicOptions reportCycleOptions(std::string_view task, time::Duration timeout, pharmacyList pharmacies) {
  periodicOptions o;
  o.Task = std::string(task);
  o.Interval = kReportInterval;
  o.Timeout = timeout;
  o.StartImmediately = true;
  o.Pharmacies = std::move(pharmacies);
  return o;
}

}  // namespace

// Null stays null instead of being wrapped, because serverReport::run takes a non-null sink to
// mean that schedules exist and calls it without a further check.
std::shared_ptr<scheduleSink> scheduleSinkOf(std::shared_ptr<scheduledUpdates> updates) {
  if (!updates) return nullptr;
  return std::make_shared<updatesSink>(std::move(updates));
}

std::vector<accountwire::ServerClient> reportedClients(const std::vector<servermanagement::Client>& rows) {
  std::vector<accountwire::ServerClient> out;
  for (const auto& row : rows) {
    // Counts the rows kept, not the rows read, so revoked ones use up no place: with 30 revoked
    // among the first 230, the 200th client is row 229, counted from 0.
    if (out.size() == kMaxReportedClients) break;
    if (row.revokedAt) continue;
    accountwire::ServerClient c;
    c.deviceId = row.id;
    c.instanceId = row.instanceId;
    c.name = row.name;
    c.version = row.version;
    // Any other value, an empty one included, is sent as "unknown".
    c.presence = row.presence == "online" || row.presence == "offline" ? row.presence : "unknown";
    // A zero time is left unset and goes out as null rather than as a date.
    if (!row.lastSeenAt.IsZero()) c.lastSeenAt = accountwire::NewTime(row.lastSeenAt);
    out.push_back(std::move(c));
  }
  return out;
}

Error serverReport::run(const Context& ctx, const tenant::ID& pharmacy) const {
  if (pharmacy.IsDemo()) return Error();
  // The destructor notes the pass on every return from here on, failures included. It stands after
  // the demo check, so a demonstration pharmacy is not noted.
  struct noteAsked {
    scheduleSink* sink;
    ~noteAsked() {
      if (sink != nullptr) sink->Asked();
    }
  } note{schedules.get()};

  accountservice::ServerReport report;
  report.PharmacyID = pharmacy.String();
  report.ServerVersion = version;
  report.StartedAt = accountwire::NewTime(startedAt);
  if (!clients) return unavailable();
  auto rows = clients(ctx);
  if (!rows) return rows.error();
  report.Clients = reportedClients(*rows);
  // The state is read before any account is asked; if that fails, the pass ends with nothing sent.
  if (schedules) {
    auto state = schedules->State(ctx, pharmacy);
    if (!state) return state.error();
    report.Update = *state;
  }
  if (!accounts) return unavailable();
  auto listed = accounts(ctx, pharmacy);
  if (!listed) return listed.error();
  // A forbidden error moves on to the next account, and any other error ends the pass. Receive's
  // error goes the same way, so an answer the sink refuses as forbidden also leads to the next
  // workstation.
  return askEachWorkstation<serverReportAccount>(ctx, *listed, [&](serverReportAccount& account) -> Error {
    auto answer = account.ReportServer(ctx, report);
    if (!answer) return answer.error();
    if (schedules) return schedules->Receive(ctx, pharmacy, *answer);
    return Error();
  });
}

std::optional<periodicOptions> buildServerReportCycle(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<installationIdentitySource> identity,
                                                      workstationClientBuilder build,
                                                      std::shared_ptr<servermanagement::Clients> registry,
                                                      time::Time startedAt, std::shared_ptr<scheduleSink> sink) {
  if (!registry) return std::nullopt;
  auto report = std::make_shared<serverReport>();
  report->version = version::Current().Version;
  report->startedAt = startedAt;
  report->clients = [registry](const Context& ctx) { return registry->List(ctx); };
  // Copies identity, which is still needed for the pharmacy list below, where it is moved away.
  report->accounts = [store, identity, build = std::move(build)](const Context& ctx, const tenant::ID& pharmacy) {
    return accountsOrFailures(pairedWorkstationAccounts(ctx, store, identity.get(), build, pharmacy));
  };
  report->schedules = std::move(sink);
  periodicOptions o =
      reportCycleOptions(kServerReportCycle, kReportTimeout, reportCyclePharmacies(std::move(identity)));
  // The closure shares ownership of the report, which keeps it alive for as long as the cycle's
  // options.
  o.Refresh = [report](const Context& ctx, const tenant::ID& pharmacy) { return report->run(ctx, pharmacy); };
  return o;
}

std::optional<periodicOptions> buildScheduledUpdateCycle(std::shared_ptr<installationIdentitySource> identity,
                                                         std::shared_ptr<scheduledUpdates> updates) {
  if (!updates) return std::nullopt;
  periodicOptions o =
      reportCycleOptions(kScheduledUpdateCycle, kScheduledUpdateTimeout, reportCyclePharmacies(std::move(identity)));
  o.Refresh = [updates](const Context& ctx, const tenant::ID& pharmacy) { return updates->run(ctx, pharmacy); };
  return o;
}

nativeServerReporting buildNativeServerReporting(std::shared_ptr<store::Store> store, const httpapi::Options& options,
                                                 workstationClientBuilder build,
                                                 std::shared_ptr<servermanagement::Clients> registry,
                                                 time::Time startedAt, std::shared_ptr<updateService> updates,
                                                 std::map<std::string, std::string> trustedKeys) {
  if (!updates || !store) return {};
  auto identity = cycleIdentitySource(options, store);
  if (!identity) return {};
  if (!build) build = accountservice::New;
  if (!updates->enabled()) {
    return {buildServerReportCycle(store, identity, std::move(build), std::move(registry), startedAt, nullptr),
            std::nullopt};
  }
  auto schedules = std::make_shared<updateschedule::Store>(store, std::move(trustedKeys));
  auto scheduled = std::make_shared<scheduledUpdates>(schedules, updates, version::Current().Version,
                                                      time::SystemClock(), requestNativeQuitAvailable);
  // The registry decides only about the report; the scheduled cycle is built even without one.
  return {buildServerReportCycle(store, identity, std::move(build), std::move(registry), startedAt,
                                 scheduleSinkOf(scheduled)),
          buildScheduledUpdateCycle(identity, scheduled)};
}

}  // namespace veltrano::app
