// The installation's release signatures: HMAC-SHA256 under the release key with one fixed domain label
// per use, and the verifiers of stored internal, drawn and qualified signatures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/domain/qes/qes.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::release {

inline const Error kErrUnusableConfiguration = errors::New("release: unusable configuration");
inline const Error kErrUnusableReleaseKey = errors::New("release: unusable release key");
inline const Error kErrNothingToSign = errors::New("release: there is nothing to sign");
inline const Error kErrKindNotJudged = errors::New("release: this verifier does not judge signatures of that kind");
inline const Error kErrCannotCheck = errors::New("release: this signature cannot be checked here");

inline constexpr std::size_t kMinKeyBytes = 32;
inline constexpr std::string_view kAlgorithmHMAC = "HMAC-SHA256";

// The domain labels; every stored signature is checked under the same label, so they never change.
enum class Label { kInternalRelease, kProtocolRelease, kSimulatedQES, kSimulatedPassword, kQESTicket };
std::string_view LabelText(Label l);

class Signer final : public batchproduction::InternalSigner,
                     public batchproduction::SignatureVerifier,
                     public weighing::ReleaseSigner,
                     public weighing::ReleasePayloads,
                     public qes::TicketSigner {
 public:
  // The MAC of payload under label: 64 lower-case hex digits.
  std::string MAC(Label label, std::string_view payload) const;
  // Equal non-empty values of equal length, compared in constant time.
  bool Matches(Label label, std::string_view payload, std::string_view value) const;

  Result<batchproduction::InternalSignature> SignRelease(std::string_view payload) override;
  Result<bool> Verify(std::string_view payload, const batchproduction::Signature& signature) override;
  Result<std::string> ProtocolPayload(const weighing::ReleaseFacts& facts) override;
  Result<weighing::Release> SignProtocol(const weighing::ReleaseFacts& facts) override;
  Result<bool> VerifyProtocol(const weighing::ReleaseFacts& facts, const weighing::Release& release);
  Result<std::string> SignTicket(std::string_view payload) override;
  Result<bool> VerifyTicket(std::string_view payload, std::string_view value) override;

 private:
  friend Result<std::shared_ptr<Signer>> NewSigner(std::string_view key);
  explicit Signer(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// A private copy of the key, which must have at least 32 bytes.
Result<std::shared_ptr<Signer>> NewSigner(std::string_view key);

// Qualified batch releases made with the card ("qes-hba").
class QESVerifier final : public batchproduction::SignatureVerifier {
 public:
  explicit QESVerifier(std::shared_ptr<const Signer> signer) : signer_(std::move(signer)) {}
  Result<bool> Verify(std::string_view payload, const batchproduction::Signature& signature) override;

 private:
  std::shared_ptr<const Signer> signer_;
};

// Internal product-type releases.
class ProductTypeVerifier final : public products::SignatureVerifier {
 public:
  explicit ProductTypeVerifier(std::shared_ptr<const Signer> signer) : signer_(std::move(signer)) {}
  Result<bool> Verify(std::string_view payload, const products::Signature& signature) override;

 private:
  std::shared_ptr<const Signer> signer_;
};

// Qualified product-type releases.
class ProductTypeQESVerifier final : public products::SignatureVerifier {
 public:
  explicit ProductTypeQESVerifier(std::shared_ptr<const Signer> signer) : signer_(std::move(signer)) {}
  Result<bool> Verify(std::string_view payload, const products::Signature& signature) override;

 private:
  std::shared_ptr<const Signer> signer_;
};

Result<std::shared_ptr<QESVerifier>> NewQESVerifier(std::shared_ptr<const Signer> signer);
Result<std::shared_ptr<ProductTypeVerifier>> NewProductTypeVerifier(std::shared_ptr<const Signer> signer);
Result<std::shared_ptr<ProductTypeQESVerifier>> NewProductTypeQESVerifier(std::shared_ptr<const Signer> signer);

// A card value against the certificate stored beside it (the first chain entry): false when the value
// does not verify, an error when the signature cannot be judged.
Result<bool> verifyCardValue(std::string_view payload, std::string_view algorithm, std::string_view value,
                             const signatures::Certificate& certificate);

}  // namespace veltrano::release
