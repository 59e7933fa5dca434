// Source identities: a fixed-size fingerprint of what identifies a data source (its kind and fields such
// as an address, an account name and its password), so that stored copies of partner data record which
// source they came from without keeping those fields. The fingerprint is keyed, so a stored one cannot
// be used to test guesses of the fields. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace veltrano::sourceid {

// The shortest key Sum accepts.
inline constexpr std::size_t kMinKeySize = 32;

// An HMAC-SHA256 value.
using Digest = std::array<std::uint8_t, 32>;

// HMAC-SHA256 under key over the kind and then each field, each as its length in bytes (unsigned 64-bit
// big-endian) followed by its bytes, so that field boundaries count. The key comes from the
// installation's keyring under a use of its own; a key shorter than kMinKeySize bytes panics.
Digest Sum(std::string_view key, std::string_view kind, std::span<const std::string_view> fields);
Digest Sum(std::string_view key, std::string_view kind, std::span<const std::string> fields);
Digest Sum(std::string_view key, std::string_view kind, std::initializer_list<std::string_view> fields = {});

// The form callers store: 64 lower-case hexadecimal digits.
std::string Hex(const Digest& digest);

}  // namespace veltrano::sourceid
