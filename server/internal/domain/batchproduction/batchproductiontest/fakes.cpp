/*
 * Keeps batches in maps, by pharmacy and then by number text, and applies the store's rules for
 * numbers, days and sequences in memory. The repository operations first look at the context, then
 * take the one mutex, then return a failure planted through FailWith, and touch the data after
 * that. Create and PackagesOfProductOnDay share packagesOn for the day's count, while
 * NextBatchSequence combines sequences given out earlier with those read from stored numbers. The
 * callbacks of Create and Update run with the mutex held, so they must not call the same
 * repository.
 */
#include "server/internal/domain/batchproduction/batchproductiontest/fakes.h"

#include <algorithm>
#include <limits>

#include "base/strconv.h"

namespace veltrano::batchproduction::batchproductiontest {

namespace {

veltrano::Error notFound(const Nr& nr) {
  Error e(kCodeNotFound);
  e.Nr = nr;
  return e;
}

// The sequence of a number made of charge, "-D" and digits; 0 for any other number.
int sequenceOf(const std::string& number, const std::string& charge) {
  // For charge "A", the number "A-D07" gives 7, while "A-D" and "A-D7x" give 0.
  const std::string prefix = charge + "-D";
  if (number.size() <= prefix.size() || number.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string_view digits = std::string_view(number).substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  auto n = strconv::Atoi(digits);
  // The text is digits alone here, so a failed conversion means a value beyond int. The maximum
  // takes its place, and NextBatchSequence then refuses to count on.
  return n ? *n : std::numeric_limits<int>::max();
}

}  // namespace

void FakeBatchRepository::FailWith(Op op, veltrano::Error err) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(err);
}

// Needs mu_ held by the caller: std::mutex is not recursive, so it must not be locked again here.
veltrano::Error FakeBatchRepository::failure(Op op) const {
  auto it = failures_.find(op);
  return it == failures_.end() ? veltrano::Error() : it->second;
}

// Sums PackageCount by the day stored beside the batch, not by batch.Day, over products that share
// a limit with the given one. Matching batches of 10 and 5 packages give 15; the batch numbered
// except is left out.
int FakeBatchRepository::packagesOn(const Pharmacy& p, const production::Day& day, const Product& product,
                                    const Nr& except) {
  int sum = 0;
  for (const auto& [number, s] : p.batches) {
    if (s.day == day && s.batch.Nr != except && s.batch.Product.SharesLimitWith(product)) {
      sum += s.batch.PackageCount;
    }
  }
  return sum;
}

// The refusals come before the write, so a rejected batch is not stored. A taken number is
// reported before the check gets to run.
veltrano::Error FakeBatchRepository::Create(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch,
                                            const production::Day& day, const CreateCheck& check) {
  if (auto err = ctx.Err()) return err;
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kCreate)) return err;
  if (day.IsZero()) return errors::New("defektur: create a batch without a production day");
  if (!check) return errors::New("defektur: create a batch without its limit check");
  if (batch.Nr.IsZero() || batch.Charge.IsZero())
    return errors::New("defektur: create a batch without number or charge");
  Pharmacy& p = pharmacies_[pharmacy];
  if (p.batches.contains(batch.Nr.String())) {
    return errors::Errorf("defektur: create %s: %w", batch.Nr.String(), kErrNumberTaken);
  }
  // The check receives the day's count without the new batch's own packages. Because the lock is
  // held from count to write, two concurrent creates cannot both pass on the same count.
  if (auto err = check(packagesOn(p, day, batch.Product, batch.Nr))) return err;
  p.batches[batch.Nr.String()] = Stored{batch, day};
  return {};
}

// An unknown pharmacy, an unknown number and an empty number give an empty optional, not an error.
// Using find instead of operator[] avoids adding an entry for the pharmacy.
Result<std::optional<Batch>> FakeBatchRepository::Get(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kGet)) return Fail(err);
  auto p = pharmacies_.find(pharmacy);
  if (nr.IsZero() || p == pharmacies_.end()) return std::optional<Batch>();
  auto it = p->second.batches.find(nr.String());
  if (it == p->second.batches.end()) return std::optional<Batch>();
  return std::optional<Batch>(it->second.batch);
}

Result<std::vector<Batch>> FakeBatchRepository::List(const Context& ctx, const tenant::ID& pharmacy) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kList)) return Fail(err);
  std::vector<Batch> out;
  if (auto p = pharmacies_.find(pharmacy); p != pharmacies_.end()) {
    for (const auto& [number, s] : p->second.batches) out.push_back(s.batch);
  }
  // Newest first; the higher number breaks a tie, so equal creation times still give a fixed
  // order.
  std::sort(out.begin(), out.end(), [](const Batch& a, const Batch& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.Nr > b.Nr;
  });
  return out;
}

// Inserts or replaces without the taken-number test and limit check that Create makes, and files
// the batch under its own Day.
veltrano::Error FakeBatchRepository::Save(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch) {
  if (auto err = ctx.Err()) return err;
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kSave)) return err;
  if (batch.Nr.IsZero() || batch.Charge.IsZero()) return errors::New("defektur: save a batch without number or charge");
  pharmacies_[pharmacy].batches[batch.Nr.String()] = Stored{batch, batch.Day};
  return {};
}

// Runs change under the lock, so no other call can alter the batch between reading and writing. An
// error from change is passed on before the write.
Result<Batch> FakeBatchRepository::Update(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr,
                                          const BatchChange& change) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kUpdate)) return Fail(err);
  auto p = pharmacies_.find(pharmacy);
  if (p == pharmacies_.end()) return Fail(notFound(nr));
  auto it = p->second.batches.find(nr.String());
  if (it == p->second.batches.end()) return Fail(notFound(nr));
  auto changed = change(it->second.batch);
  if (!changed) return Fail(changed.error());
  // The map key is the number's text, so a new number would leave the batch filed under its old
  // one.
  if (changed->Nr != nr) return Fail(errors::New("defektur: an update must not change the batch number"));
  it->second.batch = *changed;
  return *changed;
}

// Removes the batch but not the charge's reserved sequence, so a sequence handed out by
// NextBatchSequence does not come back after a delete.
veltrano::Error FakeBatchRepository::Delete(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) {
  if (auto err = ctx.Err()) return err;
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kDelete)) return err;
  auto p = pharmacies_.find(pharmacy);
  if (p == pharmacies_.end() || p->second.batches.erase(nr.String()) == 0) return notFound(nr);
  return {};
}

// Reserves as it answers: two calls in a row give different sequences even if no batch was created
// between them.
Result<int> FakeBatchRepository::NextBatchSequence(const Context& ctx, const tenant::ID& pharmacy,
                                                   const Charge& charge) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kNextSequence)) return Fail(err);
  if (charge.IsZero()) return Fail(Error(kCodeChargeRequired));
  Pharmacy& p = pharmacies_[pharmacy];
  // A new charge starts at 0, so its first sequence is 1 unless a stored number counts higher.
  // With 2 reserved and "A-D05" stored for charge "A", the answer is 6, which also becomes the
  // reserved value.
  int highest = p.reserved[charge.String()];
  for (const auto& [number, s] : p.batches) highest = std::max(highest, sequenceOf(number, charge.String()));
  // Adding 1 to the maximum would overflow int.
  if (highest == std::numeric_limits<int>::max()) {
    return Fail(errors::Errorf("defektur: no sequence left for charge %s", charge.String()));
  }
  p.reserved[charge.String()] = highest + 1;
  return highest + 1;
}

Result<int> FakeBatchRepository::PackagesOfProductOnDay(const Context& ctx, const tenant::ID& pharmacy,
                                                        const production::Day& day, const Product& product) {
  if (auto err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kPackagesOnDay)) return Fail(err);
  if (day.IsZero()) return Fail(errors::New("defektur: count packages without a production day"));
  auto p = pharmacies_.find(pharmacy);
  if (p == pharmacies_.end()) return 0;
  // The empty number excludes nothing, since Create and Save refuse batches without a number.
  return packagesOn(p->second, day, product, Nr());
}

}  // namespace veltrano::batchproduction::batchproductiontest
