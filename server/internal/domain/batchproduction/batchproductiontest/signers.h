// Signers, a card and restored attestations for tests of batch releases.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "server/internal/domain/batchproduction/releaser.h"

namespace veltrano::batchproduction::batchproductiontest {

// Lower-case hex HMAC-SHA256 of data under key.
std::string HMACHex(std::string_view key, std::string_view data);

// Signs with an installation key as the real internal signer does; Fail and Algorithm script faults.
class HMACSigner final : public InternalSigner {
 public:
  explicit HMACSigner(std::string key) : key_(std::move(key)) {}
  Result<InternalSignature> SignRelease(std::string_view payload) override;

  veltrano::Error Fail;
  std::string Algorithm = std::string(kAlgorithmDrawn);
  bool Blank = false;  // answers a blank value
  std::string Signed;  // the last payload signed

 private:
  std::string key_;
};

// Accepts exactly the HMAC of the payload under its key; Fail makes judging fail.
class HMACVerifier final : public SignatureVerifier {
 public:
  explicit HMACVerifier(std::string key) : key_(std::move(key)) {}
  Result<bool> Verify(std::string_view payload, const Signature& signature) override;

  veltrano::Error Fail;

 private:
  std::string key_;
};

// A card station that names its holder and answers with a scripted result.
class FakeCard final : public QESSigner, public QESIdentifier {
 public:
  Result<std::string> SignerName(const Context& ctx) override;
  Result<QESResult> SignRelease(const Context& ctx, std::string_view payload) override;

  std::string Holder = "Dr. Anna Berger";
  veltrano::Error NameFail;
  veltrano::Error SignFail;
  QESResult Answer;    // Value defaults to the payload's HMAC under "card" when empty
  std::string Signed;  // the last payload signed
};

// A card signer that cannot name its holder.
class AnonymousCard final : public QESSigner {
 public:
  Result<QESResult> SignRelease(const Context& ctx, std::string_view payload) override;
};

// Attestations by payload and value.
class FakeRestored final : public RestoredReleases {
 public:
  std::optional<time::Time> RestoredRelease(const tenant::ID& pharmacy, std::string_view payload,
                                            std::string_view value) override;

  std::map<std::pair<std::string, std::string>, time::Time> Attested;  // (payload, value)
};

}  // namespace veltrano::batchproduction::batchproductiontest
