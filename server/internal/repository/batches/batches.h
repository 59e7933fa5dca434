// The Defektur batches of every pharmacy as documents of the "batches" collection, with the numbering
// reservations of their charges beside them. Holds no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::batches {

// Ids beside the batch numbers, which never begin like these.
inline constexpr std::string_view kSequencePrefix = "sequence:";
inline constexpr std::string_view kFulfilmentPrefix = "fulfilment:";

class Repository final : public batchproduction::BatchRepository {
 public:
  // A missing store is a wiring fault.
  explicit Repository(std::shared_ptr<store::Store> store);

  Error Create(const Context& ctx, const tenant::ID& pharmacy, const batchproduction::Batch& batch,
               const production::Day& day, const batchproduction::CreateCheck& ceiling) override;
  Result<std::optional<batchproduction::Batch>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                                    const batchproduction::Nr& nr) override;
  Result<std::vector<batchproduction::Batch>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  Error Save(const Context& ctx, const tenant::ID& pharmacy, const batchproduction::Batch& batch) override;
  Result<batchproduction::Batch> Update(const Context& ctx, const tenant::ID& pharmacy, const batchproduction::Nr& nr,
                                        const batchproduction::BatchChange& change) override;
  Error Delete(const Context& ctx, const tenant::ID& pharmacy, const batchproduction::Nr& nr) override;
  Result<int> NextBatchSequence(const Context& ctx, const tenant::ID& pharmacy,
                                const batchproduction::Charge& charge) override;
  Result<int> PackagesOfProductOnDay(const Context& ctx, const tenant::ID& pharmacy, const production::Day& day,
                                     const batchproduction::Product& product) override;

 private:
  std::shared_ptr<store::Store> store_;
};

namespace detail {
// "tenant.unknown" when the store refused the pharmacy, "internal.error" caused by err otherwise (also
// for an error that already carries an application code).
Error Fault(const Error& err);
// Every stored batch of the pharmacy, read on st (the transaction's view inside one); the first
// unreadable one fails the walk.
Result<std::vector<batchproduction::Batch>> Runs(const Context& ctx, store::Store& st, const tenant::ID& pharmacy);
}  // namespace detail

}  // namespace veltrano::repository::batches
