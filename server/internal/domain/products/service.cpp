/*
 * Carries a pharmacy's product types through creation, release, removal and lookup, and tells
 * through Gate whether a product has a usable release. TypeService loads the record, lets the free
 * release functions compute a changed copy and saves that copy only on success. A card signature
 * takes two calls: SigningPayload hands out the text, and ReleaseQES takes it back with the
 * signature; both need the same name and time. ReleasedReference verifies the stored release again
 * on each lookup, and Gate builds on that answer.
 */
#include "server/internal/domain/products/service.h"

#include <algorithm>

namespace veltrano::products {

namespace {

veltrano::Error tenantUnknown(veltrano::Error cause, std::string_view key = {}) {
  return Error(kCodeTenantUnknown, key).WithCause(std::move(cause));
}

veltrano::Error internal(std::string_view key, veltrano::Error cause) {
  return Error(kCodeInternal, key).WithCause(std::move(cause));
}

// The repository's own refusals reach the caller unchanged; anything else is a store failure.
veltrano::Error savingFailed(const Key& key, veltrano::Error err) {
  if (AsError(err)) return err;
  return internal(key.String(), std::move(err));
}

veltrano::Error alreadyReleased(const Key& key, const ProductType& pt) {
  return Error(kCodeAlreadyReleased, key.String()).WithDocNr(pt.DocNrManufacture);
}

}  // namespace

void SortByUpdatedDesc(std::vector<ProductType>& types) {
  // Newest first; equal times fall back to the key in ascending order, so types updated at the
  // same moment keep a fixed order.
  std::stable_sort(types.begin(), types.end(), [](const ProductType& a, const ProductType& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.Key.String() < b.Key.String();
  });
}

Result<std::shared_ptr<TypeService>> NewTypeService(std::shared_ptr<ProductTypeRepository> repo,
                                                    std::shared_ptr<Signer> signer, Verifiers verifiers,
                                                    const std::optional<time::Zone>& loc) {
  // Required up front because a day depends on the zone: 22:30 UTC on 31 May is already 1 June in
  // Berlin, so a silent UTC default could date a document number wrongly.
  if (!loc) return Fail(errors::New("products: no pharmacy time zone; document numbers have no implicit UTC"));
  return std::make_shared<TypeService>(std::move(repo), std::move(signer), std::move(verifiers), *loc);
}

// The result has two levels: a failed Result means an invalid tenant or key or a store failure,
// while an empty optional simply means no record. Callers test both, and Get turns the empty one
// into a not-found error.
Result<std::optional<ProductType>> TypeService::load(const Context& ctx, const tenant::ID& pharmacy,
                                                     const Key& key) const {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(tenantUnknown(err, key.String()));
  if (key.IsZero()) return Fail(Error(kCodeKeyInvalid));
  Result<std::optional<ProductType>> got = repo_->Get(ctx, pharmacy, key);
  if (!got) return Fail(internal(key.String(), got.error()));
  return got;
}

Result<ProductType> TypeService::Get(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const {
  Result<std::optional<ProductType>> got = load(ctx, pharmacy, key);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(Error(kCodeNotFound, key.String()));
  return std::move(**got);
}

Result<ProductType> TypeService::Create(const Context& ctx, const tenant::ID& pharmacy, const CreateInput& input,
                                        time::Time now) const {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(tenantUnknown(err));
  Result<Key> key = inputKey(input);
  if (!key) return Fail(key.error());
  Result<std::optional<ProductType>> current = load(ctx, pharmacy, *key);
  if (!current) return Fail(current.error());
  // Decides from the current record and Force whether a replacement may go on, before anything is
  // written.
  if (veltrano::Error err = checkSupersede(*current, input.Force)) return Fail(err);
  // Only a released predecessor is archived, and this happens before Save stores its successor.
  if (*current && (*current)->Released()) {
    // Kept even when a later step fails; a later forced creation archives it again under the same sequence.
    if (veltrano::Error err = repo_->Archive(ctx, pharmacy, **current)) return Fail(internal(key->String(), err));
  }
  // Asked for only after the checks and the archiving, so a refused creation requests no sequence.
  Result<std::int64_t> seq = repo_->NextDocumentSequence(ctx, pharmacy, *key);
  if (!seq) return Fail(internal(key->String(), seq.error()));
  Result<ProductType> pt = NewProductType(now, loc_, *seq, *current, input);
  if (!pt) return Fail(pt.error());
  if (veltrano::Error err = repo_->Save(ctx, pharmacy, *pt)) return Fail(savingFailed(*key, err));
  return pt;
}

Result<std::vector<ProductType>> TypeService::List(const Context& ctx, const tenant::ID& pharmacy) const {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(tenantUnknown(err));
  Result<std::vector<ProductType>> all = repo_->List(ctx, pharmacy);
  if (!all) return Fail(internal("", all.error()));
  SortByUpdatedDesc(*all);
  return all;
}

Result<std::vector<ProductType>> TypeService::Superseded(const Context& ctx, const tenant::ID& pharmacy,
                                                         const Key& key) const {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(tenantUnknown(err, key.String()));
  if (key.IsZero()) return Fail(Error(kCodeKeyInvalid));
  Result<std::vector<ProductType>> old = repo_->Superseded(ctx, pharmacy, key);
  if (!old) return Fail(internal(key.String(), old.error()));
  return old;
}

Result<ProductType> TypeService::Release(const Context& ctx, const tenant::ID& pharmacy, const Key& key,
                                         const ReleaseRequest& req, time::Time at) const {
  Result<ProductType> pt = Get(ctx, pharmacy, key);
  if (!pt) return Fail(pt.error());
  // The free function makes its own check for an earlier release or signature, so a plain Get
  // suffices above, and it reports a null signer as an error. The qualifier is needed because the
  // member of the same name hides it.
  Result<ProductType> out = products::Release(pharmacy, req.Pharmacist, signer_, at, *pt);
  if (!out) return Fail(out.error());
  if (veltrano::Error err = repo_->Save(ctx, pharmacy, *out)) return Fail(savingFailed(key, err));
  return out;
}

// Guards both halves of the card flow, since ReleasePayload itself does not look at status or
// signature.
Result<ProductType> TypeService::openForSigning(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const {
  Result<ProductType> pt = Get(ctx, pharmacy, key);
  if (!pt) return Fail(pt.error());
  if (pt->Released() || pt->Signature) return Fail(alreadyReleased(key, *pt));
  return pt;
}

Result<std::string> TypeService::SigningPayload(const Context& ctx, const tenant::ID& pharmacy, const Key& key,
                                                std::string_view pharmacist, time::Time at) const {
  Result<ProductType> pt = openForSigning(ctx, pharmacy, key);
  if (!pt) return Fail(pt.error());
  return ReleasePayload(pharmacy, pharmacist, at, *pt);
}

Result<ProductType> TypeService::ReleaseQES(const Context& ctx, const tenant::ID& pharmacy, const Key& key,
                                            const ReleaseRequest& req, time::Time at, std::string_view signedPayload,
                                            const QESResult& result) const {
  // Loads the record afresh, so a change to a signed field since SigningPayload makes the rebuilt
  // payload differ and AttachQES refuses. Nothing is saved then.
  Result<ProductType> pt = openForSigning(ctx, pharmacy, key);
  if (!pt) return Fail(pt.error());
  Result<ProductType> out = AttachQES(pharmacy, req.Pharmacist, at, *pt, signedPayload, result);
  if (!out) return Fail(out.error());
  if (veltrano::Error err = repo_->Save(ctx, pharmacy, *out)) return Fail(savingFailed(key, err));
  return out;
}

veltrano::Error TypeService::Remove(const Context& ctx, const tenant::ID& pharmacy, const Key& key) const {
  // Loading first makes the removal of an unknown key a not-found error and not a silent success.
  Result<ProductType> pt = Get(ctx, pharmacy, key);
  if (!pt) return pt.error();
  // An open record may go even when it carries a signature; only a release protects it.
  if (pt->Released()) return alreadyReleased(pt->Key, *pt);
  if (veltrano::Error err = repo_->Delete(ctx, pharmacy, key)) return internal(key.String(), err);
  return {};
}

Result<std::optional<Reference>> TypeService::ReleasedReference(const Context& ctx, const tenant::ID& pharmacy,
                                                                const Key& key) const {
  Result<std::optional<ProductType>> got = load(ctx, pharmacy, key);
  if (!got) return Fail(got.error());
  if (!*got) return std::optional<Reference>();
  std::optional<Reference> ref = products::ReleasedReference(**got);
  if (!ref) return std::optional<Reference>();
  // An invalid, unsigned or unverifiable release gives an empty result without an error, just like
  // a missing record; errors are kept for failed loading. The check runs on each lookup, so a
  // release whose signed fields were altered afterwards stops counting.
  if (!VerifyRelease(pharmacy, verify_, **got).Usable()) return std::optional<Reference>();
  return ref;
}

Result<std::shared_ptr<Gate>> NewGate(std::shared_ptr<const TypeService> types,
                                      std::shared_ptr<DocumentRequirement> requirement) {
  if (!types) return Fail(errors::New("products: no document-set service behind the § 8 gate"));
  return std::make_shared<Gate>(std::move(types), std::move(requirement));
}

GateAnswer Gate::ProductType(const Context& ctx, const tenant::ID& pharmacy, std::string_view productKey,
                             std::string_view productName) const {
  Result<bool> required = requirement_->RequireReleasedProductTypes(ctx, pharmacy);
  // An unreadable setting counts as required, so the caller is told that a release is needed even
  // when the setting is unknown.
  if (!required) return GateAnswer{std::nullopt, true, required.error()};
  std::optional<Key> key = KeyOf(productKey, productName);
  if (!key) return GateAnswer{std::nullopt, *required, {}};
  Result<std::optional<Reference>> ref = types_->ReleasedReference(ctx, pharmacy, *key);
  // A failed lookup also reports required, whatever the setting says, whereas an absent release
  // passes the setting through: with the setting off, an error gives true and a missing release
  // gives false.
  if (!ref) return GateAnswer{std::nullopt, true, ref.error()};
  if (!*ref) return GateAnswer{std::nullopt, *required, {}};
  const Reference& r = **ref;
  return GateAnswer{batchproduction::ProductTypeRef{r.Key, r.DocNrPlausibility, r.DocNrManufacture, r.DocNrInspection,
                                                    r.ReleasedBy, r.ReleasedAt},
                    *required,
                    {}};
}

}  // namespace veltrano::products
