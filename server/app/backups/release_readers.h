// What the backup's release attestations read: the pharmacy's batches that can be read, and every
// product type with its superseded versions.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The batches in listing order, read in pages of 200; records of other ids and batches that cannot be
// read are passed over. A listing error gives no batches.
Result<std::vector<batchproduction::Batch>> readableBatches(const Context& ctx, store::Store& st,
                                                            const tenant::ID& tenant);
// The current product types, then the superseded versions of each in the same order; any error gives
// no result.
Result<std::vector<products::ProductType>> allProductTypes(const Context& ctx, store::Store& st,
                                                           const tenant::ID& tenant);

}  // namespace veltrano::app
