// The pharmacy's product types in the store: the current version of each key, archived copies of
// released versions that a newer one replaced, and one document-sequence counter per key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::products {

namespace dom = veltrano::products;

// Every failure is a product-type error: its own refusals, "tenant.unknown", "product_type.key_invalid",
// and "internal.error" with the key concerned around store and decoding failures.
class ProductTypeRepository final : public dom::ProductTypeRepository {
 public:
  // A missing store is a wiring fault and panics.
  explicit ProductTypeRepository(std::shared_ptr<store::Store> store);

  Result<std::optional<dom::ProductType>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                              const dom::Key& key) override;
  // Ordered by key.
  Result<std::vector<dom::ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  // In one transaction, at the version read.
  veltrano::Error Save(const Context& ctx, const tenant::ID& pharmacy, const dom::ProductType& pt) override;
  // One write outside any transaction; replaces an archived copy of the same sequence.
  veltrano::Error Archive(const Context& ctx, const tenant::ID& pharmacy, const dom::ProductType& pt) override;
  Result<std::vector<dom::ProductType>> Superseded(const Context& ctx, const tenant::ID& pharmacy,
                                                   const dom::Key& key) override;
  // "product_type.not_found" when there is no current record; archived copies and the counter stay.
  veltrano::Error Delete(const Context& ctx, const tenant::ID& pharmacy, const dom::Key& key) override;
  // Never below the sequence of the current version, even when the counter was lost.
  Result<std::int64_t> NextDocumentSequence(const Context& ctx, const tenant::ID& pharmacy,
                                            const dom::Key& key) override;

 private:
  std::shared_ptr<store::Store> store_;
};

// The stored forms, for tests and tools that read the collection.
std::string TypeID(const dom::Key& key);
std::string SupersededID(std::int64_t sequence, const dom::Key& key);
std::string SequenceID(const dom::Key& key);
Result<std::string> EncodeProductType(const dom::ProductType& pt);
Result<dom::ProductType> DecodeProductType(std::string_view payload);

}  // namespace veltrano::repository::products
