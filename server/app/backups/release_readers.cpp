/*
 * Collects the batches and product types that a release attestation is built from, using
 * repositories laid over a store the caller lends. Batches come from paging through the raw
 * records and loading each one by its number, where an unreadable one is skipped. Product types
 * are stricter: one failed read fails the whole call.
 */
#include "server/app/backups/release_readers.h"

#include <memory>

#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/products/products.h"

namespace veltrano::app {
namespace {

constexpr int kBatchPage = 200;

// The caller's store, borrowed for the call; the repositories built over it do not outlive it.
std::shared_ptr<store::Store> borrowed(store::Store& st) {
  // The aliasing constructor with an empty owner gives a pointer that counts nothing and deletes
  // nothing.
  return std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &st);
}

}  // namespace

Result<std::vector<batchproduction::Batch>> readableBatches(const Context& ctx, store::Store& st,
                                                            const tenant::ID& tenant) {
  repository::batches::Repository repo(borrowed(st));
  std::vector<batchproduction::Batch> out;
  store::ListQuery q;
  q.Limit = kBatchPage;
  for (;;) {
    auto page = st.Documents().List(ctx, tenant, store::kBatches, q);
    if (!page) return Fail(page.error());
    for (const store::Record& r : page->Records) {
      auto nr = batchproduction::ParseNr(r.ID);
      if (!nr) continue;
      auto batch = repo.Get(ctx, tenant, *nr);
      if (batch && *batch) out.push_back(std::move(**batch));
    }
    // An empty page ends the loop even if it carries a cursor.
    if (page->Records.empty() || page->NextCursor.empty()) return out;
    q.After = page->NextCursor;
  }
}

Result<std::vector<products::ProductType>> allProductTypes(const Context& ctx, store::Store& st,
                                                           const tenant::ID& tenant) {
  repository::products::ProductTypeRepository repo(borrowed(st));
  auto current = repo.List(ctx, tenant);
  if (!current) return Fail(current.error());
  // A copy, because appending to the vector being looped over would invalidate the iterators.
  std::vector<products::ProductType> out = *current;
  for (const products::ProductType& pt : *current) {
    auto superseded = repo.Superseded(ctx, tenant, pt.Key);
    if (!superseded) return Fail(superseded.error());
    out.insert(out.end(), superseded->begin(), superseded->end());
  }
  return out;
}

}  // namespace veltrano::app
