// Releasing a Defektur batch: the canonical payload the pharmacist signs, the internal, drawn and card
// releases, and the verdict on a stored release. No state of its own; the signers and verifiers belong
// to the signing integration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::batchproduction {

inline constexpr std::string_view kReleaseSchema = "veltrano.defektur.release";

inline constexpr std::string_view kCodeTenantUnknown = "tenant.unknown";
inline constexpr std::string_view kCodePharmacistRequired = "batch.pharmacist_required";
inline constexpr std::string_view kCodeReleaseAccountInvalid = "batch.release_account_invalid";
inline constexpr std::string_view kCodeReleaseSignerMissing = "batch.release_signer_missing";
inline constexpr std::string_view kCodeQESUnavailable = "batch.qes_unavailable";
inline constexpr std::string_view kCodeQESFailed = "batch.qes_failed";
inline constexpr std::string_view kCodeReleaseUnverifiable = "batch.release_unverifiable";
inline constexpr std::string_view kCodeInternal = "internal.error";

struct ReleaseRequest {
  std::string Pharmacist;  // the signer's name
  std::optional<batchproduction::Account> Account;
  std::optional<signatures::Drawing> Drawing;
};

// The card signer's answer.
struct QESResult {
  std::string Value;
  std::string Algorithm;
  std::optional<signatures::Certificate> Certificate;
  signatures::Container Container = signatures::Container::kUnknown;
  std::string SignerName;  // the name the card station reports
};

// A card signature made through the two-step flow.
struct QESAttachment {
  time::Time SignedAt;
  std::string Payload;  // the bytes the card signed
  QESResult Result;
};

struct InternalSignature {
  std::string Value;
  std::string Algorithm;
};

// The installation's own signature over a payload; drawn releases expect "HMAC-SHA256".
class InternalSigner {
 public:
  virtual ~InternalSigner() = default;
  virtual Result<InternalSignature> SignRelease(std::string_view payload) = 0;
};

// Has the inserted card sign a payload.
class QESSigner {
 public:
  virtual ~QESSigner() = default;
  virtual Result<QESResult> SignRelease(const Context& ctx, std::string_view payload) = 0;
};

// The name on the inserted card. A card signer that does not also implement this counts as absent.
class QESIdentifier {
 public:
  virtual ~QESIdentifier() = default;
  virtual Result<std::string> SignerName(const Context& ctx) = 0;
};

// An error means judging failed; false means the signature does not match.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual Result<bool> Verify(std::string_view payload, const batchproduction::Signature& signature) = 0;
};

// Whether a backup restored into this installation attested payload and value as verified, and when that
// backup was made. Keeps internal and drawn releases usable after the installation's key is gone.
class RestoredReleases {
 public:
  virtual ~RestoredReleases() = default;
  virtual std::optional<time::Time> RestoredRelease(const tenant::ID& pharmacy, std::string_view payload,
                                                    std::string_view value) = 0;
};

// Any may be absent. Internal and drawn signatures are judged by Internal, card ones by QES.
struct Verifiers {
  std::shared_ptr<SignatureVerifier> Internal;
  std::shared_ptr<SignatureVerifier> QES;
  std::shared_ptr<RestoredReleases> Restored;
};

// The canonical text signed for a batch's release. The signature's algorithm, value, container and
// certificate are not part of it, so it can be built before the signature exists.
Result<std::string> ReleasePayload(const tenant::ID& pharmacy, const Batch& batch, const Signature& signature);

// The first rule that applies decides; never changes the batch.
Integrity VerifyRelease(const tenant::ID& pharmacy, const Verifiers& verifiers, const Batch& batch);

// Each release changes the batch only on success: Signature, Status released and UpdatedAt the release
// moment. Storing it is the caller's. Any collaborator may be absent.
class Releaser {
 public:
  Releaser() = default;
  Releaser(std::shared_ptr<time::Clock> clock, std::shared_ptr<InternalSigner> internal, std::shared_ptr<QESSigner> qes)
      : clock_(std::move(clock)), internal_(std::move(internal)), qes_(std::move(qes)) {}

  // Internal release, or drawn when the request carries a drawing.
  [[nodiscard]] veltrano::Error Release(const tenant::ID& pharmacy, Batch* batch, const ReleaseRequest& req) const;
  // The card signs at once; the card holder, not the request's pharmacist, is the signer.
  [[nodiscard]] veltrano::Error ReleaseWithQES(const Context& ctx, const tenant::ID& pharmacy, Batch* batch,
                                               const ReleaseRequest& req) const;
  // Files a card signature from the signature flow, which has already matched certificate and account.
  [[nodiscard]] veltrano::Error AttachQES(const tenant::ID& pharmacy, Batch* batch, const ReleaseRequest& req,
                                          const QESAttachment& attachment) const;

 private:
  // The checks before every release; the release moment.
  Result<time::Time> check(const tenant::ID& pharmacy, const Batch* batch, const ReleaseRequest& req) const;

  std::shared_ptr<time::Clock> clock_;
  std::shared_ptr<InternalSigner> internal_;
  std::shared_ptr<QESSigner> qes_;
};

}  // namespace veltrano::batchproduction
