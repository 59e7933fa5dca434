/*
 * Plays the fulfilment store, the decline reader and the filling records from plain containers
 * that tests fill and inspect. In the store, batches added by Put are read through Batches, List
 * and Stored, while Commit books packages on them and leaves a marker for Marker and Markers to
 * find. FailWith, MoveStock and BeforeCommit steer how later calls end or what happens just before
 * a commit. The store guards its state with one mutex; the decline reader and the filling records
 * have no lock.
 */
#include "server/internal/domain/batchproduction/batchproductiontest/fulfilment_fakes.h"

#include <algorithm>

namespace veltrano::batchproduction::batchproductiontest {

void FakeFulfilmentRepository::FailWith(Op op, veltrano::Error err) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(err);
}

// Sets the number of commits to refuse instead of adding to it, so 0 cancels what is left.
void FakeFulfilmentRepository::MoveStock(int n) {
  std::lock_guard lock(mu_);
  stockMoves_ = n;
}

// An empty function removes the hook.
void FakeFulfilmentRepository::BeforeCommit(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  beforeCommit_ = std::move(hook);
}

std::vector<std::vector<std::string>> FakeFulfilmentRepository::MarkersAsked() const {
  std::lock_guard lock(mu_);
  return markersAsked_;
}

int FakeFulfilmentRepository::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

// Reads failures_ without locking, because its callers already hold mu_.
veltrano::Error FakeFulfilmentRepository::failure(Op op) const {
  auto it = failures_.find(op);
  return it == failures_.end() ? veltrano::Error() : it->second;
}

// The pointer leads into the batches vector, so use it only under the lock and before the vector
// grows or is replaced. It is nullptr when no batch has the number.
Batch* FakeFulfilmentRepository::find(Pharmacy& p, const Nr& nr) {
  auto it = std::find_if(p.batches.begin(), p.batches.end(), [&](const Batch& b) { return b.Nr == nr; });
  return it == p.batches.end() ? nullptr : &*it;
}

// A batch with a known number is replaced in its place, so the order List returns does not change;
// a new number goes to the end.
void FakeFulfilmentRepository::Put(const tenant::ID& pharmacy, const Batch& batch) {
  std::lock_guard lock(mu_);
  Pharmacy& p = pharmacies_[pharmacy];
  if (Batch* b = find(p, batch.Nr)) {
    *b = batch;
  } else {
    p.batches.push_back(batch);
  }
}

std::optional<Batch> FakeFulfilmentRepository::Stored(const tenant::ID& pharmacy, const Nr& nr) const {
  std::lock_guard lock(mu_);
  auto p = pharmacies_.find(pharmacy);
  if (p == pharmacies_.end()) return std::nullopt;
  for (const Batch& b : p->second.batches) {
    if (b.Nr == nr) return b;
  }
  return std::nullopt;
}

// A missing marker, an unknown pharmacy and an empty key give an empty optional, which keeps them
// apart from a failure.
Result<std::optional<FulfilmentRecord>> FakeFulfilmentRepository::Marker(const Context& ctx, const tenant::ID& pharmacy,
                                                                         const FulfilmentKey& key) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kMarker)) return Fail(err);
  auto p = pharmacies_.find(pharmacy);
  if (key.IsZero() || p == pharmacies_.end()) return std::optional<FulfilmentRecord>();
  auto it = p->second.markers.find(key.String());
  if (it == p->second.markers.end()) return std::optional<FulfilmentRecord>();
  return std::optional<FulfilmentRecord>(it->second);
}

Result<std::map<std::string, FulfilmentRecord>> FakeFulfilmentRepository::Markers(
    const Context& ctx, const tenant::ID& pharmacy, const std::vector<FulfilmentKey>& keys) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  std::vector<std::string> asked;
  for (const FulfilmentKey& k : keys) asked.push_back(k.String());
  // Noted before the planted failure is looked up, so a failing call is remembered as well; a call
  // whose context has already ended is not.
  markersAsked_.push_back(std::move(asked));
  if (auto err = failure(Op::kMarkers)) return Fail(err);
  std::map<std::string, FulfilmentRecord> out;
  auto p = pharmacies_.find(pharmacy);
  if (p == pharmacies_.end()) return out;
  for (const FulfilmentKey& k : keys) {
    // Keys without a marker are left out of the map, and a key asked twice gives one entry.
    if (auto it = p->second.markers.find(k.String()); !k.IsZero() && it != p->second.markers.end()) {
      out[k.String()] = it->second;
    }
  }
  return out;
}

Result<std::map<std::string, Batch>> FakeFulfilmentRepository::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                                       const std::vector<Nr>& numbers) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kBatches)) return Fail(err);
  std::map<std::string, Batch> out;
  auto p = pharmacies_.find(pharmacy);
  if (p == pharmacies_.end()) return out;
  for (const Nr& nr : numbers) {
    // Unknown numbers are left out without an error, so the result can be smaller than the
    // question.
    if (const Batch* b = find(p->second, nr)) out[nr.String()] = *b;
  }
  return out;
}

// Refusals come in a fixed order: planted failure, empty key, existing marker, moved stock, then
// the allocations one by one. None of them changes batches, markers or the commit count.
veltrano::Error FakeFulfilmentRepository::Commit(const Context& ctx, const tenant::ID& pharmacy,
                                                 const FulfilmentCommit& commit) {
  if (auto err = ctx.Err()) return err;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied under the lock but run without it, because it may call Put or other
    // methods that lock mu_. A hook that itself commits is run again by that commit unless it
    // first clears itself through BeforeCommit.
    hook = beforeCommit_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kCommit)) return err;
  const FulfilmentRecord& record = commit.Record;
  if (record.Key.IsZero()) return Error(kCodeOrderNumberInvalid);
  Pharmacy& p = pharmacies_[pharmacy];
  // Tested before the stock move, so repeating an applied order does not use up one of the
  // refusals set by MoveStock.
  if (p.markers.contains(record.Key.String())) {
    return errors::Errorf("%w: marker %s exists", kErrFulfilmentApplied, record.Key.String());
  }
  if (stockMoves_ > 0) {
    --stockMoves_;
    return errors::Errorf("%w: a batch changed", kErrStockMoved);
  }
  // The store's own batches decide; the copies in the commit are the ledger's expectation only. A batch
  // named twice sees the first allocation's write.
  std::vector<Batch> working = p.batches;
  // Books on the copy, so a later failure discards the earlier bookings. With 10 packages and 7
  // sold, two allocations of 2 from the same batch find 3 and then 1 left: the second fails with
  // Remaining 1, and the store still shows 7 sold.
  for (const Allocation& a : record.Allocations) {
    auto it = std::find_if(working.begin(), working.end(), [&](const Batch& b) { return b.Nr == a.Nr; });
    if (it == working.end()) {
      Error e(kCodeNotFound);
      e.Nr = a.Nr;
      return e;
    }
    // Stays at 0 when more is recorded as sold than the batch holds.
    const int remaining = std::max(it->PackageCount - it->SoldCount, 0);
    if (a.Packages > remaining) {
      Error e(kCodeStockInsufficient);
      e.Nr = a.Nr;
      e.Remaining = remaining;
      return e;
    }
    it->SoldCount += a.Packages;
    // Takes the record's time, so the batch and its marker carry the same moment.
    it->UpdatedAt = record.AppliedAt;
  }
  // Reached only after each allocation fitted. The lock is still held, so readers see the new
  // batches and the marker together.
  p.batches = std::move(working);
  p.markers[record.Key.String()] = record;
  ++commits_;
  return {};
}

Result<std::vector<Batch>> FakeFulfilmentRepository::List(const Context& ctx, const tenant::ID& pharmacy) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kList)) return Fail(err);
  auto p = pharmacies_.find(pharmacy);
  if (p == pharmacies_.end()) return std::vector<Batch>();
  return p->second.batches;
}

// Ignores the pharmacy, so Declined applies to whichever tenant asks. The question is stored
// before Failure is looked at, so Calls counts failed reads too. Nothing locks Asked, so calls
// must not overlap.
Result<std::set<std::string>> CountingDeclineReader::DeclinedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                                    const std::vector<std::string>& orderNumbers) {
  (void)pharmacy;
  if (auto err = ctx.Err()) return veltrano::Fail(err);
  Asked.push_back(orderNumbers);
  if (Failure) return veltrano::Fail(Failure);
  std::set<std::string> out;
  for (const std::string& n : orderNumbers) {
    if (Declined.contains(n)) out.insert(n);
  }
  return out;
}

// Orders without a filed entry are missing from the map, while one filed with an empty list
// appears with that empty list. The pharmacy plays no part.
Result<std::map<std::string, std::vector<std::string>>> FakeFillingRecords::FilledBatches(
    const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& orderNumbers) {
  (void)pharmacy;
  if (auto err = ctx.Err()) return veltrano::Fail(err);
  if (Failure) return veltrano::Fail(Failure);
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& n : orderNumbers) {
    if (auto it = Filed.find(n); it != Filed.end()) out[n] = it->second;
  }
  return out;
}

}  // namespace veltrano::batchproduction::batchproductiontest
