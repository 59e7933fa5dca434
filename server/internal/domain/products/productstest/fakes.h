// An in-memory product-type store and a scripted document requirement for tests of the service and its
// callers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/domain/products/service.h"

namespace veltrano::products::productstest {

// Keeps every pharmacy's records under one mutex, so that Save examines and writes in one step and the
// sequence reservation is atomic, as the database store does in one transaction.
class FakeProductTypeRepository final : public ProductTypeRepository {
 public:
  enum class Op { kGet, kList, kSave, kArchive, kSuperseded, kDelete, kNextSequence };

  Result<std::optional<ProductType>> Get(const Context& ctx, const tenant::ID& pharmacy, const Key& key) override;
  Result<std::vector<ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  veltrano::Error Save(const Context& ctx, const tenant::ID& pharmacy, const ProductType& pt) override;
  veltrano::Error Archive(const Context& ctx, const tenant::ID& pharmacy, const ProductType& pt) override;
  Result<std::vector<ProductType>> Superseded(const Context& ctx, const tenant::ID& pharmacy, const Key& key) override;
  veltrano::Error Delete(const Context& ctx, const tenant::ID& pharmacy, const Key& key) override;
  Result<std::int64_t> NextDocumentSequence(const Context& ctx, const tenant::ID& pharmacy, const Key& key) override;

  // Makes every later call of op fail with err (empty: succeed again).
  void FailWith(Op op, veltrano::Error err);
  // Runs once at the start of the next Save, outside the lock: another writer getting in between.
  void BeforeNextSave(std::function<void()> f);
  // Writes the current record as it is, without any check (a change made behind the service's back).
  void Put(const tenant::ID& pharmacy, const ProductType& pt);
  // How often op was called.
  int Calls(Op op) const;

 private:
  struct Pharmacy {
    std::map<std::string, ProductType> current;                            // by key
    std::map<std::pair<std::string, std::int64_t>, ProductType> archived;  // by key and sequence
    std::map<std::string, std::int64_t> reserved;                          // last number given out, by key
  };

  veltrano::Error enter(Op op);

  mutable std::mutex mu_;
  std::map<std::string, Pharmacy> pharmacies_;
  std::map<Op, veltrano::Error> failures_;
  std::map<Op, int> calls_;
  std::function<void()> beforeSave_;
};

// Answers as scripted and counts its calls.
class FakeRequirement final : public DocumentRequirement {
 public:
  Result<bool> RequireReleasedProductTypes(const Context& ctx, const tenant::ID& pharmacy) override;

  bool Required = true;
  veltrano::Error Fail;
  int Calls = 0;
};

}  // namespace veltrano::products::productstest
