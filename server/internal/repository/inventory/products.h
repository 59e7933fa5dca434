// The pharmacy's local product catalogue in the store: one plain document per product key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::inventory {

namespace dom = veltrano::inventory;

// Answers application errors: "validation.required" for a blank key, "resource.not_found" for a missing
// product, "internal.error" for store failures and stored records it cannot read, "internal.unavailable"
// when made without a store.
class Products final : public dom::ProductRepository {
 public:
  explicit Products(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // Sorted in German order (SortProducts).
  Result<std::vector<dom::Product>> All(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<dom::Product> Get(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) override;
  // Inserts or replaces, without a version check; the id is the key as given.
  Error Save(const Context& ctx, const tenant::ID& pharmacy, const dom::Product& product) override;
  Error Delete(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) override;

 private:
  std::shared_ptr<store::Store> store_;
};

// The stored record of a product, and a product from one (refusing undeclared members, trailing content
// and words or numbers outside the vocabularies).
Result<std::string> EncodeProduct(const dom::Product& p);
Result<dom::Product> DecodeProduct(std::string_view payload);

}  // namespace veltrano::repository::inventory
