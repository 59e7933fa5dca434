// The partner write queue as the application builds it: its store, the journal entry of every settled
// job, the verdict that every executor gives a partner call's error, and the cycle that drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The queue over the job repository of store, recording settled jobs in the pharmacy's journal;
// settings may be absent (the queue's defaults). A missing store panics with "zeredivawrites: nil store".
std::shared_ptr<zeredivawrites::Service> newZeredivaWrites(std::shared_ptr<store::Store> store,
                                                           std::shared_ptr<repository::settings::Repository> settings,
                                                           log::Logger logger);

inline constexpr std::string_view kZeredivaWriteRef = "zerediva-write:";

// The journal payload of one settled job.
struct zeredivaWriteEntry {
  std::string Kind = "zerediva-write";
  std::int64_t Version = 1;
  std::string JobID;
  std::string WriteKind;
  std::string Subject;
  std::string State;
  std::int64_t Attempts = 0;
  std::string Problem;
  bool Simulated = false;
  zeredivawrites::Actor Actor;
  std::optional<zeredivawrites::Actor> Resolver;
  time::Time AcceptedAt;
  time::Time StartedAt;
  time::Time FinishedAt;

  static zeredivaWriteEntry of(const zeredivawrites::Job& job);
  static void JsonFields(json::Fields<zeredivaWriteEntry>& f);
};

// Appends the entry of a job under "zerediva-write:" and its subject.
class journalRecorder final : public zeredivawrites::Recorder {
 public:
  explicit journalRecorder(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  [[nodiscard]] Error Record(const Context& ctx, const tenant::ID& t, const zeredivawrites::Job& job) override;

 private:
  std::shared_ptr<store::Store> store_;
};

// What the queue makes of a partner write's error; the error is kept in every case.
zeredivawrites::Result writeVerdict(const Error& err);
// Some error in the chain says it certainly never left this server.
bool provablyNotSent(const Error& err);

inline constexpr std::string_view kZeredivaWritesTask = "zerediva writes";
inline constexpr time::Duration kZeredivaWritesInterval = std::chrono::seconds(60);
inline constexpr time::Duration kZeredivaWritesRecheck = std::chrono::seconds(15);
inline constexpr time::Duration kZeredivaWritesPassLimit = std::chrono::seconds(6000);

// What the cycle reads of the integrations.
struct zeredivaWritesIntegrations {
  std::function<Result<std::vector<tenant::ID>>(const Context& ctx)> dataPharmacies;
  std::shared_ptr<repository::settings::Repository> settings;  // may be absent
};

// The smallest configured queue interval of the pharmacies; 0 without settings or pharmacies.
Result<time::Duration> zeredivaWritesInterval(const Context& ctx, const zeredivaWritesIntegrations& integrations);

// The cycle "zerediva writes", or none without a service or integrations.
std::optional<periodicOptions> buildZeredivaWritesCycle(std::shared_ptr<zeredivawrites::Service> service,
                                                        std::shared_ptr<const zeredivaWritesIntegrations> integrations,
                                                        const log::Logger& logger);

}  // namespace veltrano::app
