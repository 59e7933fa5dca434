/*
 * Puts three values into a context under keys private to this file and reads them back, with a
 * fixed answer when one is missing: no actor, not admitted, and waiting.
 */
#include "server/internal/domain/zeredivawrites/marks.h"

namespace veltrano::zeredivawrites {

namespace {
const ContextKey<Actor> kActorKey;
const ContextKey<std::string> kAdmissionKey;
const ContextKey<bool> kNoWaitingKey;
}  // namespace

Context WithActor(const Context& ctx, const Actor& actor) { return WithValue(ctx, kActorKey, actor); }

std::pair<Actor, bool> ActorFrom(const Context& ctx) {
  if (const Actor* a = ctx.Value(kActorKey)) return {*a, true};
  return {Actor{}, false};
}

Context withAdmission(const Context& ctx, const std::string& job_id) { return WithValue(ctx, kAdmissionKey, job_id); }

bool Admitted(const Context& ctx) {
  const std::string* id = ctx.Value(kAdmissionKey);
  // An empty identifier counts as no mark.
  return id != nullptr && !id->empty();
}

Context WithoutWaiting(const Context& ctx) { return WithValue(ctx, kNoWaitingKey, true); }

bool Waits(const Context& ctx) {
  const bool* no = ctx.Value(kNoWaitingKey);
  // Only a stored true ends the waiting.
  return no == nullptr || !*no;
}

}  // namespace veltrano::zeredivawrites
