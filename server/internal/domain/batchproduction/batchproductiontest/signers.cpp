/*
 * Stands in for the parties to a batch release in tests: signers, a verifier and a lookup of
 * attested releases. The signatures come from HMACHex, so HMACSigner and HMACVerifier agree when
 * built with the same key and given the same payload, while the cards sign under a fixed key of
 * their own. Public fields script the answers and are read at call time, so a test can change them
 * between calls.
 */
#include "server/internal/domain/batchproduction/batchproductiontest/signers.h"

#include <array>

#include <openssl/evp.h>

#include "base/panic.h"

namespace veltrano::batchproduction::batchproductiontest {

std::string HMACHex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t n = 0;
  // n receives the real MAC length, 32 bytes for SHA-256, so the hex loop ignores the rest of the
  // larger buffer.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), mac.size(), &n)) {
    throw Panic("HMAC-SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: 0xAF becomes "af".
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xf]);
  }
  return out;
}

Result<InternalSignature> HMACSigner::SignRelease(std::string_view payload) {
  // Recorded before the Fail check, so a test sees the payload of a refused signing too.
  Signed = std::string(payload);
  if (Fail) return veltrano::Fail(Fail);
  return InternalSignature{Blank ? std::string(" ") : HMACHex(key_, payload), Algorithm};
}

Result<bool> HMACVerifier::Verify(std::string_view payload, const Signature& signature) {
  if (Fail) return veltrano::Fail(Fail);
  return signature.Value == HMACHex(key_, payload);
}

Result<std::string> FakeCard::SignerName(const Context&) {
  if (NameFail) return veltrano::Fail(NameFail);
  return Holder;
}

Result<QESResult> FakeCard::SignRelease(const Context&, std::string_view payload) {
  Signed = std::string(payload);
  if (SignFail) return veltrano::Fail(SignFail);
  QESResult r = Answer;
  if (r.Value.empty()) r.Value = HMACHex("card", payload);
  return r;
}

Result<QESResult> AnonymousCard::SignRelease(const Context&, std::string_view payload) {
  QESResult r;
  r.Value = HMACHex("card", payload);
  return r;
}

std::optional<time::Time> FakeRestored::RestoredRelease(const tenant::ID&, std::string_view payload,
                                                        std::string_view value) {
  auto it = Attested.find({std::string(payload), std::string(value)});
  if (it == Attested.end()) return std::nullopt;
  return it->second;
}

}  // namespace veltrano::batchproduction::batchproductiontest
