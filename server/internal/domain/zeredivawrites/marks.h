// Notes that travel in a call's context: the submitting actor, the queue's admission of a run, and the
// wish not to wait for an outcome.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "server/internal/domain/zeredivawrites/job.h"

namespace veltrano::zeredivawrites {

Context WithActor(const Context& ctx, const Actor& actor);
// The actor carried by ctx, and whether there was one.
std::pair<Actor, bool> ActorFrom(const Context& ctx);

// Marks ctx as the run of the job with that identifier; only the queue makes such contexts.
Context withAdmission(const Context& ctx, const std::string& job_id);
// True when ctx carries a non-empty admission mark: the partner transport lets only such writes pass.
bool Admitted(const Context& ctx);

// Tells a waiting submission not to wait for the outcome.
Context WithoutWaiting(const Context& ctx);
// False for a context marked by WithoutWaiting.
bool Waits(const Context& ctx);

}  // namespace veltrano::zeredivawrites
