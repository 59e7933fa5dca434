// Signers, verifiers and restored attestations for tests of product-type releases.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "server/internal/domain/products/release.h"

namespace veltrano::products::productstest {

// Signs with an installation key (lower-case hex HMAC-SHA256); Fail and Blank script faults.
class HMACSigner final : public Signer {
 public:
  explicit HMACSigner(std::string key) : key_(std::move(key)) {}
  Result<SignedRelease> SignRelease(std::string_view payload) override;

  veltrano::Error Fail;
  bool Blank = false;  // answers an empty value
  std::string Algorithm = "HMAC-SHA256";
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

// Accepts any signature whose value equals Accept.
class FixedVerifier final : public SignatureVerifier {
 public:
  Result<bool> Verify(std::string_view payload, const Signature& signature) override;

  std::string Accept;
};

// Attestations by (pharmacy, payload, value).
class FakeRestored final : public RestoredReleases {
 public:
  std::optional<time::Time> RestoredRelease(const tenant::ID& pharmacy, std::string_view payload,
                                            std::string_view value) override;

  void Attest(const tenant::ID& pharmacy, std::string payload, std::string value, time::Time at);

 private:
  std::map<std::tuple<std::string, std::string, std::string>, time::Time> attested_;
};

}  // namespace veltrano::products::productstest
