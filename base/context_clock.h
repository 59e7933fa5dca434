// Deadlines kept by a clock other than the steady one (a test's fake clock): the context reports its
// deadline like any other and ends with kDeadlineExceeded when that clock says the time has come.
#pragma once

#include "base/context.h"

namespace veltrano {

struct ClockDeadline {
  Context ctx;
  // Ends the context with kCanceled.
  CancelFunc cancel;
  // Ends the context with kDeadlineExceeded: the deadline has passed on the owner's clock.
  CancelFunc expire;
};

// No timer is armed: only expire (or an ending parent) ends the context. Deadline() reports deadline,
// or the parent's when that is earlier.
ClockDeadline WithClockDeadline(const Context& parent, Clock::time_point deadline);

}  // namespace veltrano
