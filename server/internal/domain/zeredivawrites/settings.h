// The queue's settings for one pharmacy.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time/time.h"
#include "server/internal/domain/zeredivawrites/job.h"

namespace veltrano::zeredivawrites {

struct Settings {
  // The sliding window of job starts; the pause after rate limiting is derived from it. 10 s to 600 s.
  time::Duration Interval = std::chrono::seconds(60);
  // Job starts allowed per pharmacy within any window of Interval. 1 to 50.
  std::int64_t BatchSize = 10;
  // A waiting submitter may start its job at once instead of waiting for the next pass.
  bool SendImmediately = true;
  zeredivawrites::ConflictPolicy ConflictPolicy = kRefreshFirst;
  // Runs before a retryable or uncertain job fails; also the limit of requeues. 1 to 20.
  std::int64_t MaxAttempts = 5;

  // Every field outside its range replaced by its default, field by field.
  Settings normalized() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings DefaultSettings();

}  // namespace veltrano::zeredivawrites
