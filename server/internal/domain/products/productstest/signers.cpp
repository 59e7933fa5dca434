/*
 * Provides signing and checking without real certificates. HMACSigner and HMACVerifier both
 * compute HMACHex over the payload, so they agree only when built with the same key.
 */
#include "server/internal/domain/products/productstest/signers.h"

#include "server/internal/domain/batchproduction/batchproductiontest/signers.h"

namespace veltrano::products::productstest {

using batchproduction::batchproductiontest::HMACHex;

Result<SignedRelease> HMACSigner::SignRelease(std::string_view payload) {
  // Recorded before the scripted failure, so a test can inspect the payload even when signing
  // fails.
  Signed = std::string(payload);
  if (Fail) return veltrano::Fail(Fail);
  return SignedRelease{Blank ? std::string() : HMACHex(key_, payload), Algorithm};
}

Result<bool> HMACVerifier::Verify(std::string_view payload, const Signature& signature) {
  if (Fail) return veltrano::Fail(Fail);
  // A wrong value is the answer false; an error means that no judgement was possible.
  return signature.Value == HMACHex(key_, payload);
}

Result<bool> FixedVerifier::Verify(std::string_view, const Signature& signature) { return signature.Value == Accept; }

std::optional<time::Time> FakeRestored::RestoredRelease(const tenant::ID& pharmacy, std::string_view payload,
                                                        std::string_view value) {
  // Pharmacy, payload and value must all match exactly; otherwise there is no attestation.
  auto it = attested_.find({pharmacy.String(), std::string(payload), std::string(value)});
  if (it == attested_.end()) return std::nullopt;
  return it->second;
}

void FakeRestored::Attest(const tenant::ID& pharmacy, std::string payload, std::string value, time::Time at) {
  attested_[{pharmacy.String(), std::move(payload), std::move(value)}] = at;
}

}  // namespace veltrano::products::productstest
