/*
 * Collects the release signatures that hold under the present master key, so that a backup can
 * vouch for them. The signer comes from a secret derived from the key; batches are handled first
 * and product types second, each entry being verified before its payload is digested. Business
 * data is read through the tx passed to Attest, while the restored-release record comes from the
 * store given at construction.
 */
#include "server/app/backups/release_attestor.h"

#include <algorithm>
#include <utility>

#include "server/app/common/session_parts.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/repository/restoredreleases/restoredreleases.h"

namespace veltrano::app {

releaseAttestor::releaseAttestor(std::string_view masterKey, std::shared_ptr<store::Store> store, tenant::ID pharmacy,
                                 batchesReader batches, productTypesReader productTypes)
    : masterKey_(masterKey),
      store_(std::move(store)),
      pharmacy_(std::move(pharmacy)),
      batches_(std::move(batches)),
      productTypes_(std::move(productTypes)) {}

// The object holds its own copy of the master key, so it is overwritten with zeros before the
// string's memory is released.
releaseAttestor::~releaseAttestor() { std::fill(masterKey_.begin(), masterKey_.end(), '\0'); }

Result<std::vector<store::sqlbackup::Attestation>> releaseAttestor::Attest(const Context& ctx, store::Store& tx) const {
  std::vector<store::sqlbackup::Attestation> out;
  auto key = crypto::NewMasterKey(masterKey_);
  // A master key that cannot be used yields an empty list and no error, whereas a failure in
  // deriving the secret or the signer fails the call.
  if (!key) return out;
  auto secret = sessionSecretOf(*key);
  if (!secret) return Fail(secret.error());
  auto signer = release::NewSigner(secret->View());
  if (!signer) return Fail(signer.error());
  auto restored = repository::restoredreleases::For(store_);

  // A backup without readers attests nothing.
  auto batches = batches_ ? batches_(ctx, tx, pharmacy_) : std::vector<batchproduction::Batch>();
  if (!batches) return Fail(batches.error());
  const batchproduction::Verifiers batchVerifiers{*signer, nullptr, restored};
  for (const auto& batch : *batches) {
    if (!batch.Signature) continue;
    const auto kind = batch.Signature->Kind;
    // Signatures of other kinds are left out without being verified.
    if (kind != batchproduction::SignatureKind::kInternalRelease && kind != batchproduction::SignatureKind::kDrawn)
      continue;
    // A release that does not verify is passed over, so one bad signature does not stop the rest.
    if (batchproduction::VerifyRelease(pharmacy_, batchVerifiers, batch).Status !=
        batchproduction::IntegrityStatus::kVerified)
      continue;
    auto payload = batchproduction::ReleasePayload(pharmacy_, batch, *batch.Signature);
    if (!payload) continue;
    out.push_back({repository::restoredreleases::PayloadDigest(*payload), batch.Signature->Value});
  }

  auto verifier = release::NewProductTypeVerifier(*signer);
  if (!verifier) return Fail(verifier.error());
  if (!productTypes_) return out;
  auto types = productTypes_(ctx, tx, pharmacy_);
  // If the product types cannot be read, the batch attestations gathered so far are returned.
  if (!types) return out;
  const products::Verifiers typeVerifiers{*verifier, nullptr, restored};
  for (const auto& pt : *types) {
    if (!pt.Signature || pt.Signature->Kind != products::SignatureKind::kInternal) continue;
    if (products::VerifyRelease(pharmacy_, typeVerifiers, pt).Status != batchproduction::IntegrityStatus::kVerified)
      continue;
    auto payload = products::ReleasePayloadFor(pharmacy_, pt, *pt.Signature);
    if (!payload) continue;
    out.push_back({repository::restoredreleases::PayloadDigest(*payload), pt.Signature->Value});
  }
  return out;
}

}  // namespace veltrano::app
