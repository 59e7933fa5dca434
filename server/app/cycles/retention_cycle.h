// The retention sweep: once a day, pharmacy by pharmacy, carrier labels lose their printable payload
// after the payload period and their marker after the marker period, every bounded collection is cut
// back to its bound, and documents left in collections no longer in use are deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/cycles/repeating_cycle.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/store/retention/retention.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr time::Duration kRetentionPause = std::chrono::hours(24);

inline constexpr std::string_view kNoRetentionPharmacy =
    "retention: NO sweep on this installation \u2014 it names no pharmacy, so nothing is ever pruned. Set "
    "VELTRANO_PHARMACY, or let the shop or telemedicine belong to the setup record.";

struct retentionCycleOptions {
  wholePass Sweep;                 // one whole sweep
  timerFactory Timer;              // realTimer when empty
  std::optional<log::Logger> Log;  // the default logger when empty
};

class retentionCycle final : public repeatingCycle {
 public:
  explicit retentionCycle(retentionCycleOptions options);
};

// The pharmacy's label periods from its privacy settings; the shipped ones (7 and 180 days) without a
// settings repository or, with a warning, when they cannot be read.
shipping::RetentionPolicy labelRetentionOf(const Context& ctx, const repository::settings::Repository* settings,
                                           const tenant::ID& pharmacy, const log::Logger& logger);

// What one sweep works with.
struct retentionSweepParts {
  pharmacyList pharmacies;
  std::function<shipping::RetentionPolicy(const Context& ctx, const tenant::ID& pharmacy)>
      periods;  // shipped ones when empty
  // The carrier-label step; none without labels.
  std::shared_ptr<shipping::RetentionLabelRepository> labels;
  std::shared_ptr<shipping::RecoveryRepository> recovery;
  // The collection step: the bounded collections, then the dropped ones.
  std::shared_ptr<const store::retention::Sweeper> collections;
  std::function<Result<std::int64_t>(const Context& ctx, const tenant::ID& pharmacy)> purge;
  std::shared_ptr<time::Clock> clock;  // the system clock when absent
  log::Logger log = log::Default();
};

// One sweep over every pharmacy; a pharmacy's failures are logged, never returned.
Error sweepEveryPharmacy(const Context& ctx, const retentionSweepParts& parts);

// The sweep's parts over the store stack's housekeeping view; none, after the warning that names
// VELTRANO_PHARMACY, without a store or a named pharmacy. Without settings there is no carrier-label step.
std::optional<retentionSweepParts> retentionSweepOf(std::shared_ptr<store::Store> store,
                                                    const std::shared_ptr<integrations>& rec,
                                                    const std::shared_ptr<repository::settings::Repository>& settings,
                                                    const log::Logger& logger, std::shared_ptr<time::Clock> clock = {});

// The daily cycle over retentionSweepOf; none where that gives none. timer is for tests.
std::unique_ptr<retentionCycle> buildRetentionCycle(std::shared_ptr<store::Store> store,
                                                    const std::shared_ptr<integrations>& rec,
                                                    const std::shared_ptr<repository::settings::Repository>& settings,
                                                    std::optional<log::Logger> logger, timerFactory timer = {});

}  // namespace veltrano::app
