// The pharmacist's release of a product type: the canonical payload and its content hash, the internal
// release, a qualified signature made with the pharmacist's card, and the verification of a stored release.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::products {

inline constexpr std::string_view kPayloadSchema = "veltrano.product-type-release";
inline constexpr std::int64_t kPayloadVersionCurrent = 2;
// What a qualified release records when the card reports no algorithm.
inline constexpr std::string_view kQESAlgorithmDefault = "SHA256withRSA";

// What the qualified-signature flow hands back.
struct QESResult {
  std::string Value;
  std::string Algorithm;
  std::string Container;
  std::optional<signatures::Certificate> Certificate;
};

// The verdict on a stored release.
struct Integrity {
  batchproduction::IntegrityStatus Status = batchproduction::IntegrityStatus::kUnsigned;
  std::string Reason;  // the code behind a verdict other than verified and unsigned
  SignatureKind Kind = SignatureKind::kInternal;
  std::string SignedBy;  // trimmed
  time::Time SignedAt;
  time::Time RestoredFrom;  // set when a restored backup's attestation vouched for the release

  bool Usable() const { return Status == batchproduction::IntegrityStatus::kVerified; }

  friend bool operator==(const Integrity&, const Integrity&) = default;
};

// The installation's internal release key signs product types as it signs batches: one signer serves
// both.
using SignedRelease = batchproduction::InternalSignature;
using Signer = batchproduction::InternalSigner;

// Judges one kind of signature; an error when it cannot judge.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual Result<bool> Verify(std::string_view payload, const Signature& signature) = 0;
};

// Attestations of internal releases carried by backups restored into a pharmacy.
class RestoredReleases {
 public:
  virtual ~RestoredReleases() = default;
  // The moment recorded with the attestation of this payload and value; nothing when there is none or
  // the lookup cannot be made.
  virtual std::optional<time::Time> RestoredRelease(const tenant::ID& pharmacy, std::string_view payload,
                                                    std::string_view value) = 0;
};

// Each member may be absent.
struct Verifiers {
  std::shared_ptr<SignatureVerifier> Internal;
  std::shared_ptr<SignatureVerifier> QES;
  std::shared_ptr<RestoredReleases> Restored;

  SignatureVerifier* forKind(SignatureKind k) const;
};

// SHA-256 over "length:bytes" of every framed content element, lower-case hex.
std::string ContentHash(const Content& content);

// The payload of the current version for a new release.
Result<std::string> ReleasePayload(const tenant::ID& pharmacy, std::string_view pharmacist, time::Time signedAt,
                                   const ProductType& pt);
// The payload a stored signature covers.
Result<std::string> ReleasePayloadFor(const tenant::ID& pharmacy, const ProductType& pt, const Signature& sig);

// The internal release; returns the released copy.
Result<ProductType> Release(const tenant::ID& pharmacy, std::string_view pharmacist,
                            const std::shared_ptr<Signer>& signer, time::Time at, const ProductType& pt);
// Attaches a qualified signature made over signedPayload; returns the released copy.
Result<ProductType> AttachQES(const tenant::ID& pharmacy, std::string_view pharmacist, time::Time at,
                              const ProductType& pt, std::string_view signedPayload, const QESResult& result);
// Never fails: every problem is in the verdict.
Integrity VerifyRelease(const tenant::ID& pharmacy, const Verifiers& verifiers, const ProductType& pt);

}  // namespace veltrano::products
