/*
 * Keeps one pending bit under a mutex; Take reads and clears it in one step.
 */
#include "agentkit/handoff/handoff.h"

namespace veltrano::handoff {

void Flag::Mark() {
  std::lock_guard lock(mu_);
  pending_ = true;
}

bool Flag::Take() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

}  // namespace veltrano::handoff
