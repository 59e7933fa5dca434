// In-memory collaborators of planning and fulfilment for tests: the ledger's store (which also serves
// as the shelf), a decline reader, the two order sources and the filed filling records.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/domain/batchproduction/fulfilment.h"

namespace veltrano::batchproduction::batchproductiontest {

// Markers and batches of every pharmacy under one mutex: Commit creates the marker and applies every
// allocation atomically, as the database store does in one transaction.
class FakeFulfilmentRepository final : public FulfilmentRepository, public Shelf {
 public:
  enum class Op { kMarker, kMarkers, kBatches, kCommit, kList };

  Result<std::optional<FulfilmentRecord>> Marker(const Context& ctx, const tenant::ID& pharmacy,
                                                 const FulfilmentKey& key) override;
  Result<std::map<std::string, FulfilmentRecord>> Markers(const Context& ctx, const tenant::ID& pharmacy,
                                                          const std::vector<FulfilmentKey>& keys) override;
  Result<std::map<std::string, Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                               const std::vector<Nr>& numbers) override;
  veltrano::Error Commit(const Context& ctx, const tenant::ID& pharmacy, const FulfilmentCommit& commit) override;
  // Every stored batch, in the order stored.
  Result<std::vector<Batch>> List(const Context& ctx, const tenant::ID& pharmacy) override;

  // Stores the batch as it is.
  void Put(const tenant::ID& pharmacy, const Batch& batch);
  std::optional<Batch> Stored(const tenant::ID& pharmacy, const Nr& nr) const;
  // Makes every later call of op fail with err (empty: succeed again).
  void FailWith(Op op, veltrano::Error err);
  // The next n commits fail with kErrStockMoved, as if a batch changed after it was read.
  void MoveStock(int n);
  // Runs before each commit takes the lock, so a test can slip a competing write in.
  void BeforeCommit(std::function<void()> hook);

  // The key texts of every Markers call, in the order asked.
  std::vector<std::vector<std::string>> MarkersAsked() const;
  int Commits() const;

 private:
  struct Pharmacy {
    std::vector<Batch> batches;  // in the order stored
    std::map<std::string, FulfilmentRecord> markers;
  };
  veltrano::Error failure(Op op) const;
  static Batch* find(Pharmacy& p, const Nr& nr);

  mutable std::mutex mu_;
  std::map<tenant::ID, Pharmacy> pharmacies_;
  std::map<Op, veltrano::Error> failures_;
  int stockMoves_ = 0;
  int commits_ = 0;
  std::function<void()> beforeCommit_;
  std::vector<std::vector<std::string>> markersAsked_;
};

// Answers the declined orders among those asked, and remembers every question.
class CountingDeclineReader final : public DeclineReader {
 public:
  Result<std::set<std::string>> DeclinedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                               const std::vector<std::string>& orderNumbers) override;

  std::set<std::string> Declined;
  veltrano::Error Failure;
  std::vector<std::vector<std::string>> Asked;
  int Calls() const { return static_cast<int>(Asked.size()); }
};

// An order source over a table of orders; unknown numbers are kErrOrderNotFound.
template <class Source>
class FakeSource final : public Source {
 public:
  Result<SourceOrder> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) override {
    if (auto err = ctx.Err()) return veltrano::Fail(err);
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++reads_;
      hook = OnRead;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    (void)pharmacy;
    if (Failure) return veltrano::Fail(Failure);
    auto it = Orders.find(std::string(number));
    if (it == Orders.end()) return veltrano::Fail(errors::Errorf("order %s: %w", number, kErrOrderNotFound));
    return it->second;
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // Set up before use.
  std::map<std::string, SourceOrder> Orders;
  veltrano::Error Failure;
  std::function<void()> OnRead;  // runs at every read, before the answer

 private:
  mutable std::mutex mu_;
  int reads_ = 0;
};

using FakeOrderSource = FakeSource<OrderSource>;
using FakePreviewSource = FakeSource<PreviewOrderSource>;

// Filed filling protocols by order number.
class FakeFillingRecords final : public FillingRecords {
 public:
  Result<std::map<std::string, std::vector<std::string>>> FilledBatches(
      const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& orderNumbers) override;

  std::map<std::string, std::vector<std::string>> Filed;
  veltrano::Error Failure;
};

}  // namespace veltrano::batchproduction::batchproductiontest
