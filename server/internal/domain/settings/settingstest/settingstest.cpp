/*
 * Implements the in-memory settings store and the contract tests that can run against any store
 * factory. The store keeps a document and version per pharmacy under one mutex, and Save writes
 * only when the caller's version equals the stored one. Contract cases use the Store interface
 * alone and take fresh pharmacy ids, so they also suit a store that already holds data.
 */
#include "server/internal/domain/settings/settingstest/settingstest.h"

#include <atomic>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::settings::settingstest {

Result<Stored> MemoryStore::Load(const Context&, const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  // Counted before the lookup, so loads that find no document count too.
  ++loads_;
  auto it = docs_.find(pharmacy.String());
  if (it == docs_.end()) return Stored{};
  return it->second;
}

Error MemoryStore::Save(const Context&, const tenant::ID& pharmacy, std::string_view document, std::int64_t version) {
  std::function<Error(const tenant::ID&)> hook;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called after its release: a hook may call back into this store,
    // and locking a std::mutex twice on one thread is undefined behaviour.
    hook = hook_;
  }
  if (hook) {
    if (Error err = hook(pharmacy)) return err;
  }
  std::lock_guard lock(mu_);
  // Looked up only after the hook, so a save made by the hook is seen here. If the caller passes 3
  // and the hook has moved the document to 4, the save conflicts.
  auto it = docs_.find(pharmacy.String());
  const std::int64_t stored = it == docs_.end() ? 0 : it->second.Version;
  if (stored != version) return apperr::Conflict("resource.conflict");
  docs_[pharmacy.String()] = Stored{std::string(document), version + 1};
  ++saves_;
  return Error();
}

// Skips the version check, the hook and the save counter.
void MemoryStore::Put(const tenant::ID& pharmacy, std::string document, std::int64_t version) {
  std::lock_guard lock(mu_);
  docs_[pharmacy.String()] = Stored{std::move(document), version};
}

// Leaves the load counter alone, so tests can inspect the store without changing what they
// measure.
Stored MemoryStore::Get(const tenant::ID& pharmacy) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(pharmacy.String());
  return it == docs_.end() ? Stored{} : it->second;
}

void MemoryStore::SetSaveHook(std::function<Error(const tenant::ID&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int MemoryStore::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

int MemoryStore::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

namespace {

// The process id keeps test processes running side by side on one database apart; the counter
// separates calls within a process.
tenant::ID freshPharmacy() {
  static std::atomic<int> counter{0};
  return tenant::MustParse(Sprintf("settings-contract-%d-%d", static_cast<int>(::getpid()), ++counter));
}

using Case = void (*)(Store&);

void NoDocumentIsEmptyAtVersionZero(Store& store) {
  auto got = store.Load(Context(), freshPharmacy());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Document, "");
  EXPECT_EQ(got->Version, 0);
}

void SaveAtTheStoredVersionOnly(Store& store) {
  const tenant::ID p = freshPharmacy();
  ASSERT_FALSE(store.Save(Context(), p, R"({"theme":"a"})", 0));
  auto first = store.Load(Context(), p);
  ASSERT_TRUE(first);
  // The contract asks only for a rising version, not for steps of one.
  EXPECT_GT(first->Version, 0);
  EXPECT_TRUE(apperr::HasCode(store.Save(Context(), p, R"({"theme":"b"})", 0), "resource.conflict"));
  // A version ahead of the stored one is refused just like a stale one.
  EXPECT_TRUE(apperr::HasCode(store.Save(Context(), p, R"({"theme":"b"})", first->Version + 1), "resource.conflict"));
  ASSERT_FALSE(store.Save(Context(), p, R"({"theme":"c"})", first->Version));
  auto second = store.Load(Context(), p);
  ASSERT_TRUE(second);
  EXPECT_GT(second->Version, first->Version);
  // Compared through Merge rather than as text, so a store may lay out the JSON differently.
  auto merged = Merge(second->Document);
  ASSERT_TRUE(merged) << second->Document;
  EXPECT_EQ(merged->Theme, "c");
}

void PharmaciesApart(Store& store) {
  const tenant::ID a = freshPharmacy();
  const tenant::ID b = freshPharmacy();
  ASSERT_FALSE(store.Save(Context(), a, R"({"theme":"a"})", 0));
  auto other = store.Load(Context(), b);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Version, 0);
  EXPECT_EQ(other->Document, "");
  // Saving at version 0 still works after the other pharmacy's save, so versions are counted per
  // pharmacy.
  EXPECT_FALSE(store.Save(Context(), b, R"({"theme":"b"})", 0));
}

class ContractTest : public ::testing::Test {
 public:
  ContractTest(StoreFactory factory, Case body) : factory_(std::move(factory)), body_(body) {}
  void TestBody() override {
    std::shared_ptr<Store> store = factory_();
    if (!store) GTEST_SKIP() << "no store to test";
    body_(*store);
  }

 private:
  StoreFactory factory_;
  Case body_;
};

}  // namespace

// Must run before RUN_ALL_TESTS. Each test holds its own copy of the factory, because it runs
// after this function has returned.
void RegisterStoreContract(const std::string& prefix, const StoreFactory& factory) {
  const std::pair<const char*, Case> cases[] = {
      {"NoDocumentIsEmptyAtVersionZero", NoDocumentIsEmptyAtVersionZero},
      {"SaveAtTheStoredVersionOnly", SaveAtTheStoredVersionOnly},
      {"PharmaciesApart", PharmaciesApart},
  };
  const std::string suite = prefix + "StoreContract";
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                            [factory, body]() -> ::testing::Test* { return new ContractTest(factory, body); });
  }
}

}  // namespace veltrano::settings::settingstest
