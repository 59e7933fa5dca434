// The persistence latch: the store fails closed per pharmacy. The first write that fails for a pharmacy
// in an unexpected way trips that pharmacy's latch; until the process ends its writes are refused, reads
// keep working and other pharmacies are unaffected. Housekeeping works through a view that obeys a
// tripped latch but never trips it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::persistlatch {

// Every refused write wraps it.
inline const Error kErrPersistenceFailed =
    errors::New("blob: persistence has failed for this pharmacy in this process");

// Whether err is (or wraps) one of the ordinary answers of a working store, which never trip a latch.
bool ExpectedOutcome(const Error& err);

class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Empty while the pharmacy is writable; otherwise the refusal around the first recorded failure.
  [[nodiscard]] Error AssertWritable(const tenant::ID& pharmacy) const;
  // The first recorded failure, if any.
  std::optional<Error> Tripped(const tenant::ID& pharmacy) const;
  // Records a failure unless it is empty, an expected outcome, or the cancellation of a caller that has
  // already left. The first failure wins.
  void Trip(const Context& ctx, const tenant::ID& pharmacy, const Error& err);

 private:
  mutable std::shared_mutex mu_;
  std::map<tenant::ID, Error> failed_;
};

std::shared_ptr<Latch> NewLatch();

// ---- the wrappers ----
// Both families share their working; they differ only in whether a failed write trips the latch.

class documentsView : public store::Documents {
 public:
  Result<Record> Get(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) override;
  Result<std::map<std::string, Record>> GetMany(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                                const std::vector<std::string>& ids) override;
  Result<Record> Put(const Context& ctx, const tenant::ID& tenant, const Collection& c, const PutRequest& req) override;
  Error Delete(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) override;
  Result<Page> List(const Context& ctx, const tenant::ID& tenant, const Collection& c, const ListQuery& q) override;
  Result<std::vector<Record>> FindByIndex(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                          std::string_view field, std::string_view value) override;

 protected:
  documentsView(std::shared_ptr<store::Documents> inner, std::shared_ptr<Latch> latch, bool trips)
      : inner_(std::move(inner)), latch_(std::move(latch)), trips_(trips) {}

 private:
  std::shared_ptr<store::Documents> inner_;
  std::shared_ptr<Latch> latch_;
  bool trips_;
};

class journalView : public store::Journal {
 public:
  Result<JournalEntry> Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                              std::string_view payload) override;
  Result<JournalEntry> Head(const Context& ctx, const tenant::ID& tenant) override;
  Result<JournalEntry> LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) override;
  Result<std::vector<JournalEntry>> Read(const Context& ctx, const tenant::ID& tenant, std::int64_t sequence,
                                         int limit) override;
  Result<std::vector<JournalEntry>> ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                              std::string_view ref) override;
  Result<VerifyResult> Verify(const Context& ctx, const tenant::ID& tenant) override;

 protected:
  journalView(std::shared_ptr<store::Journal> inner, std::shared_ptr<Latch> latch, bool trips)
      : inner_(std::move(inner)), latch_(std::move(latch)), trips_(trips) {}

 private:
  std::shared_ptr<store::Journal> inner_;
  std::shared_ptr<Latch> latch_;
  bool trips_;
};

class storeView : public store::Store, public store::Wrapper {
 public:
  store::Documents& Documents() override { return *documents_; }
  store::Journal& Journal() override { return *journal_; }
  // The transaction's store is wrapped again in the same family with the same latch, so each write
  // inside it is checked; the result of InTx itself is not recorded.
  Error InTx(const Context& ctx, const TxFunc& fn) override;
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  store::Store* Unwrap() const override { return inner_.get(); }

  const std::shared_ptr<store::Store>& inner() const { return inner_; }
  const std::shared_ptr<Latch>& latch() const { return latch_; }

 protected:
  storeView(std::shared_ptr<store::Store> inner, std::shared_ptr<Latch> latch, bool trips);
  // The same family over a transaction-bound store.
  virtual std::unique_ptr<storeView> rewrap(std::shared_ptr<store::Store> tx) const = 0;

  std::shared_ptr<store::Store> inner_;
  std::shared_ptr<Latch> latch_;
  std::shared_ptr<store::Documents> documents_;
  std::shared_ptr<store::Journal> journal_;
};

// Guarded family: refuses writes of a tripped pharmacy and trips the latch on unexpected failures.
class documents final : public documentsView {
 public:
  documents(std::shared_ptr<store::Documents> inner, std::shared_ptr<Latch> latch)
      : documentsView(std::move(inner), std::move(latch), true) {}
};

class journal final : public journalView {
 public:
  journal(std::shared_ptr<store::Journal> inner, std::shared_ptr<Latch> latch)
      : journalView(std::move(inner), std::move(latch), true) {}
};

class guarded final : public storeView {
 public:
  guarded(std::shared_ptr<store::Store> inner, std::shared_ptr<Latch> latch)
      : storeView(std::move(inner), std::move(latch), true) {}
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<storeView> rewrap(std::shared_ptr<store::Store> tx) const override;
};

// Housekeeping family: obeys a tripped latch, never trips it.
class housekeeping final : public documentsView {
 public:
  housekeeping(std::shared_ptr<store::Documents> inner, std::shared_ptr<Latch> latch)
      : documentsView(std::move(inner), std::move(latch), false) {}
};

class housekeepingJournal final : public journalView {
 public:
  housekeepingJournal(std::shared_ptr<store::Journal> inner, std::shared_ptr<Latch> latch)
      : journalView(std::move(inner), std::move(latch), false) {}
};

class housekeepingStore final : public storeView {
 public:
  housekeepingStore(std::shared_ptr<store::Store> inner, std::shared_ptr<Latch> latch)
      : storeView(std::move(inner), std::move(latch), false) {}
  // The housekeeping view never owns the store.
  Error Close() override { return Error(); }

 private:
  std::unique_ptr<storeView> rewrap(std::shared_ptr<store::Store> tx) const override;
};

// ---- construction ----

// The guarded store over store. A missing store or latch is a wiring fault (panic).
std::shared_ptr<guarded> Guard(std::shared_ptr<store::Store> store, std::shared_ptr<Latch> latch);
// The latch of a guarded store.
std::shared_ptr<Latch> LatchOf(const std::shared_ptr<store::Store>& store);
// A housekeeping documents view. A missing argument is a wiring fault (panic).
std::shared_ptr<store::Documents> Housekeeping(std::shared_ptr<store::Documents> documents,
                                               std::shared_ptr<Latch> latch);
// For a guarded store: housekeeping over its inner store's documents with its latch. Any other store:
// its own documents, unchecked.
std::shared_ptr<store::Documents> HousekeepingOf(const std::shared_ptr<store::Store>& store);
// For a guarded store: a housekeeping store over its inner store and latch. Any other store as it is.
std::shared_ptr<store::Store> HousekeepingStoreOf(const std::shared_ptr<store::Store>& store);

}  // namespace veltrano::store::persistlatch
