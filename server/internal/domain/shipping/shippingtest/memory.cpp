/*
 * Keeps labels and recovery entries in maps keyed by tenant text and order number, so tenants
 * never see each other's entries. Every method holds the object's mutex for its whole run, which
 * makes check and change one step. A failure set by a test is returned by each later call of its
 * kind until an empty error replaces it. Counters and the recorded context state let tests see how
 * a caller used the repository, even when the call failed.
 */
#include "server/internal/domain/shipping/shippingtest/memory.h"

namespace veltrano::shipping::shippingtest {

// Removing an absent label succeeds. The version counter stays, so a label stored again after
// deletion gets a new revision: 1, deleted, then 2.
veltrano::Error MemoryLabels::Delete(const Context&, const tenant::ID& tenant, const std::string& order) {
  std::lock_guard lock(mu_);
  labels_.erase({tenant.String(), order});
  return {};
}

Result<std::optional<shipping::Label>> MemoryLabels::Label(const Context&, const tenant::ID& tenant,
                                                           const std::string& order) {
  std::lock_guard lock(mu_);
  if (fail_reads_) return Fail(fail_reads_);
  auto it = labels_.find({tenant.String(), order});
  // Not found is a success with an empty optional, which keeps it apart from a read failure.
  if (it == labels_.end()) return std::optional<shipping::Label>();
  return std::optional<shipping::Label>(it->second);
}

Result<std::vector<shipping::Label>> MemoryLabels::List(const Context&, const tenant::ID& tenant) {
  std::lock_guard lock(mu_);
  if (fail_reads_) return Fail(fail_reads_);
  std::vector<shipping::Label> out;
  // The map holds all tenants together, so the others are skipped here. The result comes out
  // sorted by order number.
  for (const auto& [key, label] : labels_) {
    if (key.first == tenant.String()) out.push_back(label);
  }
  return out;
}

veltrano::Error MemoryLabels::Store(const Context& ctx, const tenant::ID& tenant, const shipping::Label& label) {
  std::lock_guard lock(mu_);
  // Counted before any check, so refused calls are included in Stores.
  ++stores_;
  last_store_done_ = ctx.Done();
  if (fail_stores_) return fail_stores_;
  if (label.Order.empty()) return Error("validation.malformed").ToError();
  shipping::Label stored = label;
  // The revision comes from a counter per tenant and order, starting at 1, and overrides what the
  // caller passed. Refused calls do not use up a number.
  stored.Revision = ++versions_[tenant.String() + "\n" + label.Order];
  labels_[{tenant.String(), label.Order}] = std::move(stored);
  return {};
}

void MemoryLabels::FailReads(veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_reads_ = std::move(err);
}

void MemoryLabels::FailStores(veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_stores_ = std::move(err);
}

int MemoryLabels::Stores() const {
  std::lock_guard lock(mu_);
  return stores_;
}

bool MemoryLabels::LastStoreContextDone() const {
  std::lock_guard lock(mu_);
  return last_store_done_;
}

// An existing entry, claim or receipt, is left untouched and gives false. Since search and
// insertion happen under one lock, only one of several racing callers can get true.
Result<bool> MemoryRecovery::Claim(const Context&, const tenant::ID& tenant, const std::string& order, time::Time at) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (order.empty()) return Fail(Error("validation.malformed").ToError());
  auto [it, inserted] = entries_.try_emplace({tenant.String(), order});
  if (inserted) {
    it->second.Order = order;
    it->second.CreatedAt = at;
  }
  return inserted;
}

Result<std::vector<shipping::Label>> MemoryRecovery::Pending(const Context&, const tenant::ID& tenant) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (fail_pendings_) return Fail(fail_pendings_);
  std::vector<shipping::Label> out;
  for (const auto& [key, entry] : entries_) {
    if (key.first == tenant.String()) out.push_back(entry);
  }
  return out;
}

veltrano::Error MemoryRecovery::Release(const Context& ctx, const tenant::ID& tenant, const std::string& order) {
  std::lock_guard lock(mu_);
  ++calls_;
  // Recorded before the switched failure is returned, so tests can also check the context of a
  // failed release.
  last_release_done_ = ctx.Done();
  if (fail_releases_) return fail_releases_;
  entries_.erase({tenant.String(), order});
  return {};
}

veltrano::Error MemoryRecovery::Retain(const Context&, const tenant::ID& tenant, const shipping::Label& label) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (fail_retains_) return fail_retains_;
  if (label.Order.empty()) return Error("validation.malformed").ToError();
  // Replaces a claim or an older receipt, and creates the entry if there was none. The label is
  // kept as given, without a new revision.
  entries_[{tenant.String(), label.Order}] = label;
  return {};
}

void MemoryRecovery::FailRetains(veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_retains_ = std::move(err);
}

void MemoryRecovery::FailReleases(veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_releases_ = std::move(err);
}

void MemoryRecovery::FailPendings(veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_pendings_ = std::move(err);
}

// Counts Claim, Pending, Release and Retain together, including calls that returned an error.
int MemoryRecovery::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool MemoryRecovery::LastReleaseContextDone() const {
  std::lock_guard lock(mu_);
  return last_release_done_;
}

}  // namespace veltrano::shipping::shippingtest
