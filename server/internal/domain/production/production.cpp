/*
 * Derives calendar days from moments in a given zone and checks package counts against the per-run
 * and daily limits. CheckRun builds its refusals through Refuse, and QuotaError words them by
 * Code. No state is kept, so the caller supplies the count already made.
 */
#include "server/internal/domain/production/production.h"

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::production {

std::string Day::String() const { return Sprintf("%04d-%02d-%02d", year_, month_, day_); }

Day DayOf(time::Time moment, const std::optional<time::Zone>& zone) {
  if (!zone) {
    throw Panic(
        "production: DayOf requires an explicit location; an implicit UTC fallback is the bug this package "
        "exists to prevent");
  }
  const time::Civil c = time::InZone(moment, *zone);
  return Day(c.year, c.month, c.day);
}

std::string QuotaError::Message() const {
  if (Code == kCodeRunTooLarge) {
    return Sprintf("production run of %d packages exceeds the per-run ceiling of %d", Requested, Limit);
  }
  if (Code == kCodeDailyLimitExceeded) {
    return Sprintf(
        "daily limit of this product exceeded: %d of %d packages already produced, %d requested, %d remaining", Already,
        Limit, Requested, Remaining);
  }
  return Sprintf("invalid package count %d", Requested);
}

namespace {

Error Refuse(std::string_view code, int already, int requested, int remaining) {
  auto e = std::make_shared<QuotaError>();
  e->Code = std::string(code);
  e->Limit = kMaxPackagesPerDay;
  e->Already = already;
  e->Requested = requested;
  e->Remaining = remaining;
  return Error(std::move(e));
}

}  // namespace

Error CheckRun(int already, int requested) {
  // The order picks the code when several checks fail: -1 made and 101 requested is refused as too
  // large, with Already left at 0.
  if (requested < 1) return Refuse(kCodeInvalidPackageCount, 0, requested, 0);
  if (requested > kMaxPackagesPerRun) return Refuse(kCodeRunTooLarge, 0, requested, 0);
  // A negative count must be gone before the subtraction below, since 100 minus the smallest int
  // would overflow.
  if (already < 0) return Refuse(kCodeInvalidPackageCount, already, requested, 0);
  // Compared without adding, so that no count can overflow.
  if (requested > kMaxPackagesPerDay - already) {
    // With 95 made, 6 requested exceeds the 5 left; with 120 made the difference is -20, reported
    // as 0.
    return Refuse(kCodeDailyLimitExceeded, already, requested,
                  already < kMaxPackagesPerDay ? kMaxPackagesPerDay - already : 0);
  }
  return Error();
}

int QuotaFor(int produced) {
  if (produced < 0) produced = 0;
  return produced >= kMaxPackagesPerDay ? 0 : kMaxPackagesPerDay - produced;
}

}  // namespace veltrano::production
