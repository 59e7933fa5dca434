// The rule every device call runs under: a task of its own, a time limit, and unwinding turned into an
// ordinary error. A call that does not answer in time is abandoned, never waited for.
#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::devices {

using Call = std::function<Error(const Context&)>;

// Runs call on a thread of its own with a context that ends at the earlier of the caller's deadline and
// now + limit. Returns the call's error; "devices: operation timed out after <limit>" when the limit
// (or the caller's deadline) passed first; the context's error when the caller cancelled; "devices:
// device failure: driver panicked: <text>" when the call threw. Whatever the call touches must be owned
// by it (shared ownership): an abandoned call may run on after its driver is gone.
[[nodiscard]] Error Guard(const Context& ctx, Clock::duration limit, Call call);

// Device calls still running, abandoned ones included.
std::size_t RunningCalls();

// Waits until no device call runs or the timeout passes; true when none is left. Called once at exit,
// so that no device thread is cut off mid-write and a dead device cannot hang the exit.
bool AwaitAbandonedCalls(Clock::duration timeout);

}  // namespace veltrano::devices
