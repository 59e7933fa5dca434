/*
 * Puts typed rows of partner data into a cache under tenant, kind and source digest, and reads
 * them back. Load turns the cache's cold error into an empty result; the row readers call it,
 * decode the payload and pass its digest to requirePayloadSource before any row is returned. The
 * replace methods write digest and rows as one payload, while the delete methods go straight to
 * the cache. A Store has to be owned by a shared_ptr, as New arranges, because BindShop hands out
 * shared ownership of it.
 */
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"

#include <utility>

#include "base/panic.h"

namespace veltrano::foreignsnapshots {

std::string SourceDigest(const sourceid::Digest& digest) { return sourceid::Hex(digest); }

Error corruptForeignPayload(Key kind, std::string_view detail) {
  return apperr::Internal(errors::Errorf("app: decode local %s snapshot: %s", foreigncache::String(kind), detail));
}

Error requirePayloadSource(Key kind, std::string_view payloadDigest, const sourceid::Digest& source) {
  // The texts are compared exactly, so the same digest written with upper-case digits is refused
  // as well.
  if (payloadDigest != SourceDigest(source)) {
    return corruptForeignPayload(kind, "source digest does not match document scope");
  }
  return Error();
}

Store::Store(std::shared_ptr<foreigncache::Repository> repo, Passkey) : repo_(std::move(repo)) {
  // Tests the member, because repo has been moved from by now and is null either way.
  if (!repo_) throw Panic("app: nil foreign snapshot repository");
}

std::shared_ptr<Store> New(std::shared_ptr<foreigncache::Repository> repo) {
  return std::make_shared<Store>(std::move(repo), Store::Passkey{});
}

Result<Loaded> Store::Load(const Context& ctx, const tenant::ID& tenant, Key kind,
                           const sourceid::Digest& source) const {
  auto snap = repo_->LoadSource(ctx, tenant, kind, source);
  if (!snap) {
    // Only a cold cache counts as nothing stored; turning other errors into Loaded{} would make a
    // failed read look like an empty cache.
    if (errors::Is(snap.error(), foreigncache::kErrCold)) return Loaded{};
    return Fail(snap.error());
  }
  return Loaded{std::move(*snap), true};
}

Result<telemedicine::RowSnapshot<prescriptions::Prescription>> Store::LoadPrescriptions(
    const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source) const {
  return decodeForeignRows<prescriptions::Prescription>(ctx, tenant, Key::kPrescriptions, source);
}

Error Store::ReplacePrescriptions(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                                  const std::vector<prescriptions::Prescription>& rows, time::Time fetched) const {
  return replaceForeignRows(ctx, tenant, Key::kPrescriptions, source, rows, fetched);
}

Error Store::DeletePrescriptions(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source) const {
  return repo_->DeleteSource(ctx, tenant, Key::kPrescriptions, source);
}

Result<telemedicine::RowSnapshot<prescriptions::CatalogProduct>> Store::LoadCatalogue(
    const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source) const {
  return decodeForeignRows<prescriptions::CatalogProduct>(ctx, tenant, Key::kTelemedicineCatalogue, source);
}

Error Store::ReplaceCatalogue(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                              const std::vector<prescriptions::CatalogProduct>& rows, time::Time fetched) const {
  return replaceForeignRows(ctx, tenant, Key::kTelemedicineCatalogue, source, rows, fetched);
}

Error Store::DeleteCatalogue(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source) const {
  return repo_->DeleteSource(ctx, tenant, Key::kTelemedicineCatalogue, source);
}

BoundShop Store::BindShop(const sourceid::Digest& source, std::shared_ptr<time::Clock> clock) const {
  // The BoundShop shares ownership, so it keeps this Store alive after the caller drops its own
  // pointer. shared_from_this throws std::bad_weak_ptr if no shared_ptr owns the Store.
  return BoundShop(shared_from_this(), source, std::move(clock));
}

}  // namespace veltrano::foreignsnapshots
