// The store layer that feeds the change tracker: it forwards every call to the store below and, for each
// successful write, publishes the topics whose content really changed, inside a transaction only once
// it has committed. Locks and pairing candidates that pass through it, read or written, register their
// deadlines, so lapsing leases and expiring candidates move their topics without a write.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/datachanges/rules.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::datachanges {

class observed;

// The observed view of the inner documents.
class documents final : public store::Documents {
 public:
  explicit documents(observed& owner) : owner_(owner) {}

  Result<store::Record> Get(const Context& ctx, const tenant::ID& tenant, const store::Collection& c,
                            std::string_view id) override;
  Result<std::map<std::string, store::Record>> GetMany(const Context& ctx, const tenant::ID& tenant,
                                                       const store::Collection& c,
                                                       const std::vector<std::string>& ids) override;
  Result<store::Record> Put(const Context& ctx, const tenant::ID& tenant, const store::Collection& c,
                            const store::PutRequest& req) override;
  Error Delete(const Context& ctx, const tenant::ID& tenant, const store::Collection& c, std::string_view id) override;
  Result<store::Page> List(const Context& ctx, const tenant::ID& tenant, const store::Collection& c,
                           const store::ListQuery& q) override;
  Result<std::vector<store::Record>> FindByIndex(const Context& ctx, const tenant::ID& tenant,
                                                 const store::Collection& c, std::string_view field,
                                                 std::string_view value) override;

 private:
  store::Documents& inner() const;
  observed& owner_;
};

// The observed view of the inner journal: every append moves "protocols".
class journal final : public store::Journal {
 public:
  explicit journal(observed& owner) : owner_(owner) {}

  Result<store::JournalEntry> Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                                     std::string_view payload) override;
  Result<store::JournalEntry> Head(const Context& ctx, const tenant::ID& tenant) override;
  Result<store::JournalEntry> LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) override;
  Result<std::vector<store::JournalEntry>> Read(const Context& ctx, const tenant::ID& tenant, std::int64_t sequence,
                                                int limit) override;
  Result<std::vector<store::JournalEntry>> ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                                     std::string_view ref) override;
  Result<store::VerifyResult> Verify(const Context& ctx, const tenant::ID& tenant) override;

 private:
  store::Journal& inner() const;
  observed& owner_;
};

class observed final : public store::Store, public store::Wrapper {
 public:
  // What one transaction attempt recorded, published only when it commits.
  using changes = std::map<tenant::ID, std::set<std::string_view>>;
  struct txRecords {
    changes pending;
    std::vector<std::pair<tenant::ID, deadline>> deadlines;  // in recorded order
  };

  // tx: the records of the transaction this layer belongs to; null for the shared outer layer.
  observed(std::shared_ptr<store::Store> inner, std::shared_ptr<Tracker> feed, std::shared_ptr<txRecords> tx = nullptr);
  observed(const observed&) = delete;
  observed& operator=(const observed&) = delete;

  store::Documents& Documents() override { return documents_; }
  store::Journal& Journal() override { return journal_; }
  Error InTx(const Context& ctx, const store::TxFunc& fn) override;
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  Error Close() override { return inner_->Close(); }
  store::Store* Unwrap() const override { return inner_.get(); }

  const std::shared_ptr<Tracker>& feed() const { return feed_; }

 private:
  friend class documents;
  friend class journal;

  void record(const tenant::ID& tenant, std::span<const std::string_view> topics);
  void watchDeadline(const tenant::ID& tenant, std::string_view topic, time::Time at);
  void watch(const tenant::ID& tenant, const store::Collection& c, std::string_view id, std::string_view payload);
  // Runs fn over a layer bound to the transaction store tx that records into records.
  Error runBound(store::Store& tx, const std::shared_ptr<txRecords>& records, const store::TxFunc& fn) const;

  std::shared_ptr<store::Store> inner_;
  std::shared_ptr<Tracker> feed_;
  std::shared_ptr<txRecords> tx_;
  documents documents_;
  journal journal_;
};

// The layer over inner that reports to feed (which may be null: then it only forwards). A missing
// inner store is a wiring fault (panic).
std::shared_ptr<store::Store> Observe(std::shared_ptr<store::Store> inner, std::shared_ptr<Tracker> feed);

// The tracker of the observed layer in a store stack, or null when the stack has none.
std::shared_ptr<Tracker> FromStore(store::Store* s);
std::shared_ptr<Tracker> FromStore(const std::shared_ptr<store::Store>& s);

}  // namespace veltrano::datachanges
