// An in-memory batch store for tests of the batch rules and their callers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/domain/batchproduction/batch.h"

namespace veltrano::batchproduction::batchproductiontest {

// Keeps every pharmacy's batches under one mutex, so that Create counts the day and runs its check
// atomically, as the database store does inside one transaction.
class FakeBatchRepository final : public BatchRepository {
 public:
  enum class Op { kCreate, kGet, kList, kSave, kUpdate, kDelete, kNextSequence, kPackagesOnDay };

  veltrano::Error Create(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch, const production::Day& day,
                         const CreateCheck& check) override;
  Result<std::optional<Batch>> Get(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) override;
  Result<std::vector<Batch>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  veltrano::Error Save(const Context& ctx, const tenant::ID& pharmacy, const Batch& batch) override;
  Result<Batch> Update(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr,
                       const BatchChange& change) override;
  veltrano::Error Delete(const Context& ctx, const tenant::ID& pharmacy, const Nr& nr) override;
  Result<int> NextBatchSequence(const Context& ctx, const tenant::ID& pharmacy, const Charge& charge) override;
  Result<int> PackagesOfProductOnDay(const Context& ctx, const tenant::ID& pharmacy, const production::Day& day,
                                     const Product& product) override;

  // Makes every later call of op fail with err (empty: succeed again).
  void FailWith(Op op, veltrano::Error err);

 private:
  struct Stored {
    Batch batch;
    production::Day day;
  };
  struct Pharmacy {
    std::map<std::string, Stored> batches;  // by number
    std::map<std::string, int> reserved;    // highest sequence given out, by charge
  };

  veltrano::Error failure(Op op) const;
  static int packagesOn(const Pharmacy& p, const production::Day& day, const Product& product, const Nr& except);

  mutable std::mutex mu_;
  std::map<tenant::ID, Pharmacy> pharmacies_;
  std::map<Op, veltrano::Error> failures_;
};

}  // namespace veltrano::batchproduction::batchproductiontest
