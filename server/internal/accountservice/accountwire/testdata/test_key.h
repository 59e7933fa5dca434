// The Ed25519 key pair that signs answers and profile tokens in tests (made once with
// `openssl genpkey -algorithm ed25519`). Test data only: no build of the programs trusts it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/codec.h"
#include "server/internal/accountservice/accountwire/accountwire.h"

namespace veltrano::accountwire::testkey {

inline constexpr std::string_view kPrivatePEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIA6z7rBjKoxk2Ivxnrhkod7t58m3UHxnZ951xUmsj+G8\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view kPublicHex = "0b4ae496204b9e9ff04d3c6f957396f6d9794890d3d961506365364e46050738";
inline constexpr std::string_view kKeyID = "test-key-1";

inline std::string PublicKey() { return codec::HexDecode(kPublicHex).value(); }

// Plain Ed25519 over message with the test key.
inline Signature Sign(std::string_view message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(kPrivatePEM.data(), static_cast<int>(kPrivatePEM.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Signature sig;
  std::size_t len = sig.bytes.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.bytes.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("test key cannot sign");
  }
  return sig;
}

}  // namespace veltrano::accountwire::testkey
