// Signed releases made in the test: an Ed25519 key of its own through OpenSSL and packages made with
// libzip.
#pragma once

#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include "base/codec.h"
#include "server/internal/integrations/updates/updates.h"

namespace veltrano::app::testing {

// SHA-256 yields exactly 32 bytes, so the fixed buffer fits and the result has 64 hex characters.
inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(d), 32));
}

// An Ed25519 key of its own, signing through OpenSSL.
class Signer {
 public:
  // Each Signer makes a fresh key pair, so a signature from one does not verify under the public
  // key of another.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~Signer() { EVP_PKEY_free(key_); }
  // The key comes back as 32 raw bytes in a string, not as hex or PEM; it may hold zero bytes.
  updates::Key Public() const {
    std::string out(32, '\0');
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  // The signature covers the signing prefix followed by the list, so a verifier must put the same
  // prefix in front. The 64 signature bytes become 88 Base64 characters and a newline.
  std::string Sign(std::string_view list) const {
    const std::string msg = std::string(updates::kSigningPrefix) + std::string(list);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    // Ed25519 hashes internally: the digest stays null and the message must go through the
    // one-shot EVP_DigestSign.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), n)) + "\n";
  }

 private:
  EVP_PKEY* key_;
};

// A package holding the given entries ("name" → bytes, executable).
inline std::string Package(const std::filesystem::path& dir,
                           const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::filesystem::path path = dir / "build.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip reads the buffers only in zip_close, so the bytes must stay in place until then. A list
  // does not move its elements as it grows.
  std::list<std::string> keep;
  for (const auto& [name, data] : entries) {
    keep.push_back(data);
    const zip_int64_t i =
        zip_file_add(za, name.c_str(), zip_source_buffer(za, keep.back().data(), keep.back().size(), 0), 0);
    // The upper 16 bits of the attributes carry the Unix mode, here a regular file with 0755.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFREG | 0755u) << 16);
  }
  zip_close(za);
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  in.close();
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace veltrano::app::testing
