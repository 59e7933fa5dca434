// A store for tests that delegates to a real one and lets a hook fail, delay or answer single calls, so
// that error paths the database cannot produce on cue are tested without a mock of the database.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/store/store.h"

namespace veltrano::store::storetest {

struct Call {
  std::string op;          // "Get", "Put", "Delete", "List", "GetMany", "FindByIndex", "Append", "Head", ...
  std::string collection;  // empty for journal calls
  std::string id;          // document id, index field or journal ref; empty where the call has none
  int number = 0;          // 1 for the first call through this store (transactions included)
};

struct Action {
  Error fail;                    // returned in place of the call when set
  std::function<void()> before;  // run before the call (or the failure)
  // A journal read answers these entries (Head and LatestByRef the last, or "store: not found").
  std::optional<std::vector<JournalEntry>> journal;
};

using Hook = std::function<Action(const Call&)>;

class HookStore : public Store, public Wrapper {
 public:
  HookStore(std::shared_ptr<Store> inner, Hook hook);
  ~HookStore() override;

  store::Documents& Documents() override;
  store::Journal& Journal() override;
  // The transaction's store is wrapped as well and shares the hook and the call count.
  [[nodiscard]] Error InTx(const Context& ctx, const TxFunc& fn) override;
  [[nodiscard]] Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  [[nodiscard]] Error Close() override { return inner_->Close(); }
  Store* Unwrap() const override { return inner_; }

  int Calls() const { return calls_->load(); }

 private:
  class Docs;
  class Jour;
  HookStore(Store* inner, std::shared_ptr<Hook> hook, std::shared_ptr<std::atomic<int>> calls);
  Action Enter(std::string op, std::string collection, std::string id);

  std::shared_ptr<Store> owned_;
  Store* inner_;
  std::shared_ptr<Hook> hook_;
  std::shared_ptr<std::atomic<int>> calls_;
  std::unique_ptr<Docs> docs_;
  std::unique_ptr<Jour> journal_;
};

}  // namespace veltrano::store::storetest
