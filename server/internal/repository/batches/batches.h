// The Defektur batches of every pharmacy as documents of the "batches" collection, with the numbering
// reservations of their charges beside them. Holds no state of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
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

// The fulfilment markers, one per order, beside the batches they book from: a marker and the sold counts
// it raises are stored together or not at all.
class Fulfilments final : public batchproduction::FulfilmentRepository {
 public:
  // A missing store is a wiring fault; without a logger the process-wide one reports unreadable markers.
  explicit Fulfilments(std::shared_ptr<store::Store> store, std::optional<log::Logger> logger = std::nullopt);

  Result<std::optional<batchproduction::FulfilmentRecord>> Marker(const Context& ctx, const tenant::ID& pharmacy,
                                                                  const batchproduction::FulfilmentKey& key) override;
  Result<std::map<std::string, batchproduction::FulfilmentRecord>> Markers(
      const Context& ctx, const tenant::ID& pharmacy, const std::vector<batchproduction::FulfilmentKey>& keys) override;
  Result<std::map<std::string, batchproduction::Batch>> Batches(
      const Context& ctx, const tenant::ID& pharmacy, const std::vector<batchproduction::Nr>& numbers) override;
  Error Commit(const Context& ctx, const tenant::ID& pharmacy,
               const batchproduction::FulfilmentCommit& commit) override;

 private:
  Error unreadable(const tenant::ID& pharmacy, const batchproduction::FulfilmentKey& key, const Error& err) const;

  std::shared_ptr<store::Store> store_;
  log::Logger logger_;
};

namespace detail {
// The marker document of a record.
Result<std::string> EncodeMarker(const batchproduction::FulfilmentRecord& record);
// The record of a marker document filed under key.
Result<batchproduction::FulfilmentRecord> DecodeMarker(std::string_view payload,
                                                       const batchproduction::FulfilmentKey& key);
// "tenant.unknown" when the store refused the pharmacy, "internal.error" caused by err otherwise (also
// for an error that already carries an application code).
Error Fault(const Error& err);
// Every stored batch of the pharmacy, read on st (the transaction's view inside one); the first
// unreadable one fails the walk.
Result<std::vector<batchproduction::Batch>> Runs(const Context& ctx, store::Store& st, const tenant::ID& pharmacy);
}  // namespace detail

}  // namespace veltrano::repository::batches
