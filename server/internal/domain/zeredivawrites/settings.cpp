/*
 * Supplies the default settings and swaps fields outside their range for them.
 */
#include "server/internal/domain/zeredivawrites/settings.h"

namespace veltrano::zeredivawrites {

Settings DefaultSettings() { return Settings{}; }

Settings Settings::normalized() const {
  const Settings d = DefaultSettings();
  Settings s = *this;
  // Both bounds are allowed: 600 s stays, while 601 s becomes the default 60 s and is not cut to
  // 600 s.
  if (s.Interval < std::chrono::seconds(10) || s.Interval > std::chrono::seconds(600)) s.Interval = d.Interval;
  if (s.BatchSize < 1 || s.BatchSize > 50) s.BatchSize = d.BatchSize;
  if (!s.ConflictPolicy.Valid()) s.ConflictPolicy = d.ConflictPolicy;
  if (s.MaxAttempts < 1 || s.MaxAttempts > 20) s.MaxAttempts = d.MaxAttempts;
  return s;
}

}  // namespace veltrano::zeredivawrites
