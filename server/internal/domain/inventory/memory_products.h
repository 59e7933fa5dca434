// An in-memory product store for tests: sorted listing, not-found reads and deletes, saves that replace.
// Every operation can be made to fail, reads and saves also only at their n-th call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/local_catalogue.h"

namespace veltrano::inventory {

class MemoryProducts final : public ProductRepository {
 public:
  Result<std::vector<Product>> All(const Context&, const tenant::ID&) override {
    ++alls;
    if (AllFails) return Fail(AllFails);
    std::vector<Product> out;
    for (const auto& [key, p] : stored) out.push_back(p);
    SortProducts(out);
    return out;
  }
  Result<Product> Get(const Context&, const tenant::ID&, std::string_view key) override {
    ++gets;
    if (GetFails && (FailGetAt == 0 || FailGetAt == gets)) return Fail(GetFails);
    auto it = stored.find(std::string(key));
    if (it == stored.end()) return Fail(apperr::NotFound("resource.not_found"));
    return it->second;
  }
  Error Save(const Context&, const tenant::ID&, const Product& p) override {
    ++saves;
    if (SaveFails && (FailSaveAt == 0 || FailSaveAt == saves)) return SaveFails;
    stored[p.Key] = p;
    return {};
  }
  Error Delete(const Context&, const tenant::ID&, std::string_view key) override {
    if (stored.erase(std::string(key)) == 0) return apperr::NotFound("resource.not_found");
    return {};
  }

  std::map<std::string, Product> stored;
  Error AllFails, GetFails, SaveFails;
  int FailGetAt = 0;   // 0: every read fails with GetFails, n: only the n-th
  int FailSaveAt = 0;  // likewise for saves
  int alls = 0, gets = 0, saves = 0;
};

}  // namespace veltrano::inventory
