/*
 * Puts a pharmacy check in front of the station table: each Manager call validates the id,
 * prefixes a failure with its own scope, and only then turns to the repository, whose errors go
 * back unwrapped. Saving a whole table resolves the drafts in between. A Workstation ties one
 * fixed identity to a repository and passes it along on each query.
 */
#include "base/panic.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {

Manager::Manager(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {
  if (!repo_) throw Panic("stations: manager requires a repository");
}

Result<std::vector<Station>> Manager::List(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = pharmacy.Validate()) return Fail(errors::Errorf("stations: list: %w", err));
  return repo_->List(ctx, pharmacy);
}

Result<Station> Manager::Register(const Context& ctx, const tenant::ID& pharmacy, const Draft& draft) const {
  if (Error err = pharmacy.Validate()) return Fail(errors::Errorf("stations: register: %w", err));
  return repo_->Register(ctx, pharmacy, draft);
}

Result<std::vector<Station>> Manager::SaveAll(const Context& ctx, const tenant::ID& pharmacy,
                                              const std::vector<Draft>& drafts) const {
  if (Error err = pharmacy.Validate()) return Fail(errors::Errorf("stations: save: %w", err));
  // Resolving comes before Replace, so one bad draft fails the call while the stored table stays
  // untouched. The caller gets the resolved stations back, not the drafts.
  auto resolved = ResolveStations(drafts);
  if (!resolved) return resolved;
  if (Error err = repo_->Replace(ctx, pharmacy, *resolved)) return Fail(err);
  return resolved;
}

Workstation NewWorkstation(std::shared_ptr<WorkstationRepository> repo, WorkstationIdentity identity) {
  if (!repo || identity.ID.IsZero()) throw Panic("stations: workstation requires a repository and runtime identity");
  return Workstation(std::move(repo), std::move(identity));
}

Result<WorkstationState> Workstation::Current(const Context& ctx, const tenant::ID& pharmacy) const {
  return repo_->CurrentWorkstation(ctx, pharmacy, identity_);
}

}  // namespace veltrano::stations
