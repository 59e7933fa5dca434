#include "server/internal/store/storetest/hooks.h"

namespace veltrano::store::storetest {

class HookStore::Docs : public store::Documents {
 public:
  explicit Docs(HookStore& s) : s_(s) {}
  Result<Record> Get(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) override {
    if (auto a = s_.Enter("Get", c.String(), std::string(id)); a.fail) return Fail(a.fail);
    return s_.inner_->Documents().Get(ctx, tenant, c, id);
  }
  Result<std::map<std::string, Record>> GetMany(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                                const std::vector<std::string>& ids) override {
    if (auto a = s_.Enter("GetMany", c.String(), ""); a.fail) return Fail(a.fail);
    return s_.inner_->Documents().GetMany(ctx, tenant, c, ids);
  }
  Result<Record> Put(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                     const PutRequest& req) override {
    if (auto a = s_.Enter("Put", c.String(), req.ID); a.fail) return Fail(a.fail);
    return s_.inner_->Documents().Put(ctx, tenant, c, req);
  }
  Error Delete(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) override {
    if (auto a = s_.Enter("Delete", c.String(), std::string(id)); a.fail) return a.fail;
    return s_.inner_->Documents().Delete(ctx, tenant, c, id);
  }
  Result<Page> List(const Context& ctx, const tenant::ID& tenant, const Collection& c, const ListQuery& q) override {
    if (auto a = s_.Enter("List", c.String(), ""); a.fail) return Fail(a.fail);
    return s_.inner_->Documents().List(ctx, tenant, c, q);
  }
  Result<std::vector<Record>> FindByIndex(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                          std::string_view field, std::string_view value) override {
    if (auto a = s_.Enter("FindByIndex", c.String(), std::string(field)); a.fail) return Fail(a.fail);
    return s_.inner_->Documents().FindByIndex(ctx, tenant, c, field, value);
  }

 private:
  HookStore& s_;
};

class HookStore::Jour : public store::Journal {
 public:
  explicit Jour(HookStore& s) : s_(s) {}
  Result<JournalEntry> Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                              std::string_view payload) override {
    if (auto a = s_.Enter("Append", "", std::string(ref)); a.fail) return Fail(a.fail);
    return s_.inner_->Journal().Append(ctx, tenant, ref, payload);
  }
  Result<JournalEntry> Head(const Context& ctx, const tenant::ID& tenant) override {
    auto a = s_.Enter("Head", "", "");
    if (a.fail) return Fail(a.fail);
    if (a.journal) return Last(*a.journal);
    return s_.inner_->Journal().Head(ctx, tenant);
  }
  Result<JournalEntry> LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) override {
    auto a = s_.Enter("LatestByRef", "", std::string(ref));
    if (a.fail) return Fail(a.fail);
    if (a.journal) return Last(*a.journal);
    return s_.inner_->Journal().LatestByRef(ctx, tenant, ref);
  }
  Result<std::vector<JournalEntry>> Read(const Context& ctx, const tenant::ID& tenant, std::int64_t sequence,
                                         int limit) override {
    auto a = s_.Enter("Read", "", "");
    if (a.fail) return Fail(a.fail);
    if (a.journal) return *a.journal;
    return s_.inner_->Journal().Read(ctx, tenant, sequence, limit);
  }
  Result<std::vector<JournalEntry>> ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                              std::string_view ref) override {
    auto a = s_.Enter("ReadByRef", "", std::string(ref));
    if (a.fail) return Fail(a.fail);
    if (a.journal) return *a.journal;
    return s_.inner_->Journal().ReadByRef(ctx, tenant, ref);
  }
  Result<VerifyResult> Verify(const Context& ctx, const tenant::ID& tenant) override {
    if (auto a = s_.Enter("Verify", "", ""); a.fail) return Fail(a.fail);
    return s_.inner_->Journal().Verify(ctx, tenant);
  }

 private:
  static Result<JournalEntry> Last(const std::vector<JournalEntry>& entries) {
    if (entries.empty()) return Fail(kErrNotFound);
    return entries.back();
  }
  HookStore& s_;
};

HookStore::HookStore(std::shared_ptr<Store> inner, Hook hook)
    : HookStore(inner.get(), std::make_shared<Hook>(std::move(hook)), std::make_shared<std::atomic<int>>(0)) {
  owned_ = std::move(inner);
}

HookStore::HookStore(Store* inner, std::shared_ptr<Hook> hook, std::shared_ptr<std::atomic<int>> calls)
    : inner_(inner),
      hook_(std::move(hook)),
      calls_(std::move(calls)),
      docs_(std::make_unique<Docs>(*this)),
      journal_(std::make_unique<Jour>(*this)) {}

HookStore::~HookStore() = default;

store::Documents& HookStore::Documents() { return *docs_; }
store::Journal& HookStore::Journal() { return *journal_; }

Error HookStore::InTx(const Context& ctx, const TxFunc& fn) {
  return inner_->InTx(ctx, [&](Store& tx) -> Error {
    HookStore bound(&tx, hook_, calls_);
    return fn(bound);
  });
}

Action HookStore::Enter(std::string op, std::string collection, std::string id) {
  Call call{std::move(op), std::move(collection), std::move(id), ++*calls_};
  Action a = *hook_ ? (*hook_)(call) : Action{};
  if (a.before) a.before();
  return a;
}

}  // namespace veltrano::store::storetest
