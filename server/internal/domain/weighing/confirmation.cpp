/*
 * Builds an operator's confirmation of a measurement and checks its age; both builders end in
 * ConfirmedBy, which alone sets given_ here, and CheckFreshness refuses a confirmation without it.
 */
#include "server/internal/domain/weighing/record.h"

namespace veltrano::weighing {

Result<Confirmation> ConfirmedBy(const Operator& op, time::Time at, const Measurement& m) {
  if (op.IsZero()) return Fail(Error(kCodeOperatorMissing));
  if (auto err = m.Validate()) return Fail(err);
  if (at.IsZero()) return Fail(Error(kCodeNotConfirmed));
  Confirmation c;
  c.operator_ = op;
  c.at_ = at;
  c.measurement_ = m;
  c.given_ = true;
  return c;
}

Result<Confirmation> ConfirmedAgo(const Operator& op, time::Time now, time::Duration age, const Measurement& m) {
  // A negative age or a zero now becomes the zero time, which ConfirmedBy refuses as
  // kCodeNotConfirmed.
  const time::Time at = age.count() >= 0 && !now.IsZero() ? now.Add(-age) : time::Time();
  return ConfirmedBy(op, at, m);
}

veltrano::Error Confirmation::CheckFreshness(time::Time now) const {
  if (!given_) return Error(kCodeNotConfirmed);
  // Whole durations, never rounded seconds: 300.001 s is already too old.
  if (now.Sub(at_) > kConfirmationFreshness) return Error(kCodeConfirmationExpired);
  // A station's clock may run ahead by up to the skew and still pass.
  if (at_.Sub(now) > kConfirmationClockSkew) return Error(kCodeClockMismatch);
  return {};
}

}  // namespace veltrano::weighing
