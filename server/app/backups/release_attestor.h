// The release attestations a backup carries: for each internal or drawn batch release and each internal
// product-type release that verifies now, the digest of its payload and its signature value, so that an
// installation with another master key can still trust them after a restore.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The pharmacy's loadable batches in listing order.
using batchesReader =
    std::function<Result<std::vector<batchproduction::Batch>>(const Context&, store::Store&, const tenant::ID&)>;
// All product types of the pharmacy followed by the superseded versions of each.
using productTypesReader =
    std::function<Result<std::vector<products::ProductType>>(const Context&, store::Store&, const tenant::ID&)>;

class releaseAttestor {
 public:
  // masterKey is copied; store gives the restored-release record.
  releaseAttestor(std::string_view masterKey, std::shared_ptr<store::Store> store, tenant::ID pharmacy,
                  batchesReader batches, productTypesReader productTypes);
  ~releaseAttestor();
  releaseAttestor(const releaseAttestor&) = delete;
  releaseAttestor& operator=(const releaseAttestor&) = delete;

  Result<std::vector<store::sqlbackup::Attestation>> Attest(const Context& ctx, store::Store& tx) const;

 private:
  std::string masterKey_;
  std::shared_ptr<store::Store> store_;
  tenant::ID pharmacy_;
  batchesReader batches_;
  productTypesReader productTypes_;
};

}  // namespace veltrano::app
