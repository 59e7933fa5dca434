// The fixed texts of the field-encryption scheme. They enter every key, key identifier, envelope and
// blind-index token, so every program that reads or writes envelopes must use these exact bytes:
// changing one makes every stored envelope unreadable and every stored token unfindable.
#pragma once

#include <string_view>

namespace veltrano::crypto::scheme {

// Salt of every HKDF-SHA256 call.
inline constexpr std::string_view kDerivationSalt = "veltrano field crypto salt";
// Info (unframed) of the key identifier derivation.
inline constexpr std::string_view kKeyIDLabel = "veltrano key identifier";
// First framed field of the info of per-pharmacy key derivation.
inline constexpr std::string_view kDerivationLabel = "veltrano per-tenant key";
// First framed field of every envelope's additional data.
inline constexpr std::string_view kAdditionalDataLabel = "veltrano envelope v2";
// First framed field of the blind-index input.
inline constexpr std::string_view kBlindIndexLabel = "veltrano blind-index hmac v1";
// Message (unframed) of the source-identity key, an HMAC under the pharmacy's blind-index key.
inline constexpr std::string_view kSourceIdentityLabel = "veltrano source-identity key v1";

}  // namespace veltrano::crypto::scheme
