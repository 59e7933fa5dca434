/*
 * Keeps one ordered vector of stations per pharmacy in memory. Each operation takes the one mutex,
 * passes through enter, which counts the call and looks up a planted failure, then checks the
 * context, and only then touches the table. A call that fails at either check therefore leaves the
 * stations unchanged.
 */
#include "server/internal/domain/stations/stationstest/fakes.h"

#include <algorithm>

namespace veltrano::stations::stationstest {

void FakeRepository::FailWith(Op op, veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_[op] = std::move(err);
}

int FakeRepository::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<Station> FakeRepository::Table(const tenant::ID& pharmacy) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(pharmacy.String());
  return it == tables_.end() ? std::vector<Station>{} : it->second;
}

// Called with mu_ held.
veltrano::Error FakeRepository::enter(Op op) {
  // Counted before the failure lookup, so calls that are made to fail show up in Calls too.
  ++calls_[op];
  auto it = fail_.find(op);
  return it == fail_.end() ? veltrano::Error() : it->second;
}

Result<std::vector<Station>> FakeRepository::List(const Context& ctx, const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kList)) return Fail(err);
  if (veltrano::Error err = ctx.Err()) return Fail(err);
  // An unknown pharmacy gets an empty table here, which is why List answers it with an empty list
  // and no error. The caller receives a copy.
  return tables_[pharmacy.String()];
}

Result<Station> FakeRepository::Register(const Context& ctx, const tenant::ID& pharmacy, const Draft& draft) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kRegister)) return Fail(err);
  if (veltrano::Error err = ctx.Err()) return Fail(err);
  std::vector<Station>& table = tables_[pharmacy.String()];
  // The ID is resolved against the table under the same lock that covers the write, so two
  // concurrent drafts with one label cannot both be given the same ID.
  auto resolved = ResolveOne(table, draft);
  if (!resolved) return resolved;
  // A match means the draft resolved to a station already stored; overwriting it in place keeps
  // its position.
  auto same = std::find_if(table.begin(), table.end(), [&](const Station& s) { return s.ID == resolved->ID; });
  if (same != table.end()) {
    *same = *resolved;
  } else {
    table.push_back(*resolved);
  }
  return resolved;
}

veltrano::Error FakeRepository::Replace(const Context& ctx, const tenant::ID& pharmacy,
                                        const std::vector<Station>& stations) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kReplace)) return err;
  if (veltrano::Error err = ctx.Err()) return err;
  // The list is stored as given, without resolving or checking its entries.
  tables_[pharmacy.String()] = stations;
  return {};
}

Result<WorkstationState> FakeRepository::CurrentWorkstation(const Context& ctx, const tenant::ID& pharmacy,
                                                            const WorkstationIdentity& identity) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kCurrentWorkstation)) return Fail(err);
  if (veltrano::Error err = ctx.Err()) return Fail(err);
  std::vector<Station>& table = tables_[pharmacy.String()];
  auto bound = std::find_if(table.begin(), table.end(), [&](const Station& s) { return s.ID == identity.ID; });
  if (bound != table.end()) return WorkstationState{*bound};
  // The first call for an identity adds its station at the end with no room; later calls find it
  // by ID above and return whatever it has become.
  table.push_back(Station{identity.ID, identity.Label, Room::kNone});
  return WorkstationState{table.back()};
}

}  // namespace veltrano::stations::stationstest
