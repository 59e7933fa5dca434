/*
 * Turns a weighing Error into one line of text, choosing the sentence by its Code and filling in
 * the fields that sentence needs. Whoever builds the Error must set those fields, since nothing
 * here checks them.
 */
#include "base/format.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::weighing {

std::string Error::Message() const {
  const std::string& c = Code;
  if (c == kCodeOrderNotFound) return Sprintf("weighing: order %q not found", Order);
  if (c == kCodeBelowTare) {
    // The sign is dropped because the sentence already says below: a deviation of -20 mg reads as
    // 20 mg.
    return Sprintf("weighing: the pan is %s below its tare", weighing::Mass(Deviation.Abs().Milligrams()));
  }
  if (c == kCodeNotStable) return Sprintf("weighing: scale reported %s as unsettled for order %q", Measured, Order);
  if (c == kCodeUnitUnknown)
    return Sprintf("weighing: scale reported the unit %q, which this server does not read", Unit);
  if (c == kCodeNotConfirmed) return Sprintf("weighing: order %q carries no operator confirmation", Order);
  if (c == kCodeQRUnreadable) return "weighing: scanned payload contains no order number";
  if (c == kCodeClockMismatch) {
    return Sprintf(
        "weighing: the station dated the confirmation for order %q in the future; its clock runs ahead of the "
        "server's",
        Order);
  }
  if (c == kCodeTargetUnknown) return Sprintf("weighing: order %q states no complete target weight", Order);
  if (c == kCodeWeightInvalid) return Sprintf("weighing: invalid weight %s for order %q", Measured, Order);
  if (c == kCodeAlreadyRecorded) {
    return Sprintf("weighing: order %q already carries %s recorded at %s", Order, Measured, RecordedAt.FormatRFC3339());
  }
  if (c == kCodeOperatorMissing) return Sprintf("weighing: order %q names no operator", Order);
  // The release check fills Tolerance with the band for the whole order, so three lines at 100 mg
  // each print 300 mg; the position message further down prints the line's own band.
  if (c == kCodeToleranceExceeded) {
    return Sprintf("weighing: order %q deviates by %s from a target of %s, tolerance %s", Order, Deviation, Target,
                   Tolerance);
  }
  if (c == kCodeItemWeightMissing)
    return Sprintf("weighing: order %q position %d carries no weight of its own", Order, Line);
  // The limit printed is the constant that CheckFreshness compares with, so text and rule change
  // together.
  if (c == kCodeConfirmationExpired) {
    return Sprintf("weighing: the operator confirmation for order %q is older than %s", Order, kConfirmationFreshness);
  }
  if (c == kCodePackageSplitChanged) {
    return Sprintf("weighing: order %q position %d was weighed in packages its split no longer names", Order, Line);
  }
  if (c == kCodeItemToleranceExceeded) {
    return Sprintf("weighing: order %q position %d deviates by %s from a target of %s, tolerance %s", Order, Line,
                   Deviation, Target, Tolerance);
  }
  // A code without a sentence of its own still shows up by name.
  return Sprintf("weighing: %s (order %q)", Code, Order);
}

}  // namespace veltrano::weighing
