// The product-type service: creates, lists, releases and removes product types in the pharmacy's time zone;
// and the batch gate, which tells batch creation whether a released product type is required and which one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::products {

// The store of product types: one current record per key, archived versions by key and sequence, and a
// counter of creation numbers per key.
class ProductTypeRepository {
 public:
  virtual ~ProductTypeRepository() = default;

  // Nothing when the key has no current record.
  virtual Result<std::optional<ProductType>> Get(const Context& ctx, const tenant::ID& pharmacy, const Key& key) = 0;
  // Every current record, archived versions left out, in any order.
  virtual Result<std::vector<ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // Replaces the current record. Refuses with "product_type.released_since_read" to overwrite a released
  // record that has no archived copy (naming its manufacture number) or a record of a higher sequence; the
  // write holds only if the stored record is still the one examined.
  [[nodiscard]] virtual veltrano::Error Save(const Context& ctx, const tenant::ID& pharmacy, const ProductType& pt) = 0;
  // Keeps a copy under its key and sequence; the current record stays.
  [[nodiscard]] virtual veltrano::Error Archive(const Context& ctx, const tenant::ID& pharmacy,
                                                const ProductType& pt) = 0;
  // The archived versions of the key, highest sequence first.
  virtual Result<std::vector<ProductType>> Superseded(const Context& ctx, const tenant::ID& pharmacy,
                                                      const Key& key) = 0;
  // Removes the current record; archived versions stay.
  [[nodiscard]] virtual veltrano::Error Delete(const Context& ctx, const tenant::ID& pharmacy, const Key& key) = 0;
  // Reserves one more than the larger of the last number reserved and the current record's sequence.
  virtual Result<std::int64_t> NextDocumentSequence(const Context& ctx, const tenant::ID& pharmacy, const Key& key) = 0;
};

// Whether the pharmacy's settings demand a released product type for every Defektur batch.
class DocumentRequirement {
 public:
  virtual ~DocumentRequirement() = default;
  virtual Result<bool> RequireReleasedProductTypes(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

struct ReleaseRequest {
  std::string Pharmacist;  // as entered
};

// Records with the latest change first; equal change times by key bytes. Stable.
void SortByUpdatedDesc(std::vector<ProductType>& types);

class TypeService {
 public:
  TypeService(std::shared_ptr<ProductTypeRepository> repo, std::shared_ptr<Signer> signer, Verifiers verifiers,
              time::Zone loc)
      : repo_(std::move(repo)), signer_(std::move(signer)), verify_(std::move(verifiers)), loc_(loc) {}

  Result<ProductType> Create(const Context& ctx, const tenant::ID& pharmacy, const CreateInput& input,
                             time::Time now) const;
  Result<ProductType> Get(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const;
  Result<std::vector<ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<std::vector<ProductType>> Superseded(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const;
  Result<ProductType> Release(const Context& ctx, const tenant::ID& pharmacy, const Key& key, const ReleaseRequest& req,
                              time::Time at) const;
  // The bytes the card signs for a qualified release.
  Result<std::string> SigningPayload(const Context& ctx, const tenant::ID& pharmacy, const Key& key,
                                     std::string_view pharmacist, time::Time at) const;
  Result<ProductType> ReleaseQES(const Context& ctx, const tenant::ID& pharmacy, const Key& key,
                                 const ReleaseRequest& req, time::Time at, std::string_view signedPayload,
                                 const QESResult& result) const;
  [[nodiscard]] veltrano::Error Remove(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const;
  // The reference of a released product type whose release verifies; a release that does not verify
  // counts as none.
  Result<std::optional<Reference>> ReleasedReference(const Context& ctx, const tenant::ID& pharmacy,
                                                     const Key& key) const;

 private:
  Result<std::optional<ProductType>> load(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const;
  Result<ProductType> openForSigning(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const;

  std::shared_ptr<ProductTypeRepository> repo_;
  std::shared_ptr<Signer> signer_;  // may be absent
  Verifiers verify_;
  time::Zone loc_;
};

// No zone is refused: document numbers carry the local date.
Result<std::shared_ptr<TypeService>> NewTypeService(std::shared_ptr<ProductTypeRepository> repo,
                                                    std::shared_ptr<Signer> signer, Verifiers verifiers,
                                                    const std::optional<time::Zone>& loc);

// The gate's answer to batch creation. On an error, Required is true.
struct GateAnswer {
  std::optional<batchproduction::ProductTypeRef> Ref;
  bool Required = false;
  veltrano::Error Err;
};

class Gate {
 public:
  Gate(std::shared_ptr<const TypeService> types, std::shared_ptr<DocumentRequirement> requirement)
      : types_(std::move(types)), requirement_(std::move(requirement)) {}

  // Looks the product type up whether or not one is required, so that a batch of a product with a released
  // product type always carries the reference.
  GateAnswer ProductType(const Context& ctx, const tenant::ID& pharmacy, std::string_view productKey,
                         std::string_view productName) const;

 private:
  std::shared_ptr<const TypeService> types_;
  std::shared_ptr<DocumentRequirement> requirement_;
};

Result<std::shared_ptr<Gate>> NewGate(std::shared_ptr<const TypeService> types,
                                      std::shared_ptr<DocumentRequirement> requirement);

}  // namespace veltrano::products
