#include "server/internal/keyvault/dataprotection.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "base/path.h"
#include "base/rand.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/keyvault/guard.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::keyvault {
namespace {

using detail::Wipe;

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kBlobOverhead = 1 + kNonceSize + kTagSize;
// The secret file is written with exactly kUserSecretSize bytes; a larger limit lets a damaged one be
// read and refused rather than fail as unreadable.
constexpr std::int64_t kSecretReadLimit = 4096;
constexpr std::size_t kMachineIDLimit = 4096;

// Wipes a key buffer when it goes.
struct KeyBytes {
  std::array<unsigned char, 32> bytes{};
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { Wipe(bytes.data(), bytes.size()); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Every failure below the seal is one of this user's storage: no detail of OpenSSL is of use to anyone.
Error Unavailable(const Error& err) { return errors::Is(err, kErrStorageUnavailable) ? err : kErrStorageUnavailable; }

std::string AbsoluteOrEmpty(const char* v) {
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

std::string PasswordHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return AbsoluteOrEmpty(found->pw_dir);
}

// The machine identity, without its line break; kErrStorageUnavailable when missing or empty.
Result<std::string> MachineID(const std::string& file) {
  detail::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(kErrStorageUnavailable);
  std::string buf(kMachineIDLimit, '\0');
  std::size_t used = 0;
  while (used < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(kErrStorageUnavailable);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buf.resize(used);
  std::string id(text::TrimSpace(buf));
  if (id.empty()) return Fail(kErrStorageUnavailable);
  return id;
}

// HKDF-SHA256 of the user secret, salted with the machine identity, for the user id.
Error DeriveKey(std::string_view secret, std::string_view machine, std::string_view user, KeyBytes& out) {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return kErrStorageUnavailable;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  if (!ctx) return kErrStorageUnavailable;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(machine.data()), machine.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(user.data()), user.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) return kErrStorageUnavailable;
  return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM under key and nonce with the additional data fed; in and additional are at most 64 KiB.
CipherCtx StartGCM(bool encrypt, const KeyBytes& key, const unsigned char* nonce, std::string_view additional) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce, encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, U(additional), static_cast<int>(additional.size())) != 1) {
    return CipherCtx(nullptr, EVP_CIPHER_CTX_free);
  }
  return ctx;
}

bool ValidSize(std::size_t n) { return n >= 1 && n <= kMaxProtectedSize; }

// This user's secret: exactly kUserSecretSize bytes in an owner-only file. Made only when create is
// set and there is none; a file another writer made first wins. Any failure is kErrStorageUnavailable:
// without the secret nothing opens, and a different one opens nothing.
Result<std::string> UserSecret(const std::string& file, bool create) {
  auto secret = ReadCiphertext(file, kSecretReadLimit);
  if (!secret && create && errors::Is(secret.error(), kErrKeyMissing)) {
    auto fresh = rand::Bytes(kUserSecretSize);
    if (!fresh) return Fail(kErrStorageUnavailable);
    Error err = CreateCiphertext(file, *fresh, kSecretReadLimit);
    if (!err) return fresh;
    Wipe(*fresh);
    if (!errors::Is(err, kErrKeyExists)) return Fail(Unavailable(err));
    secret = ReadCiphertext(file, kSecretReadLimit);
  }
  if (!secret) return Fail(Unavailable(secret.error()));
  if (secret->size() != kUserSecretSize) {
    Wipe(*secret);
    return Fail(kErrStorageUnavailable);
  }
  return secret;
}

Error UserKey(const std::string& secret_file, const std::string& machine_file, std::uint32_t user, bool create,
              KeyBytes& out) {
  // The machine first: a machine without an identity must not get a secret made for nothing.
  auto machine = MachineID(machine_file);
  if (!machine) return machine.error();
  auto secret = UserSecret(secret_file, create);
  if (!secret) return secret.error();
  Error err = DeriveKey(*secret, *machine, strconv::FormatUint(user), out);
  Wipe(*secret);
  return err;
}

}  // namespace

Result<std::string> DefaultUserSecretPath() {
  std::string base = AbsoluteOrEmpty(std::getenv("XDG_DATA_HOME"));
  if (base.empty()) {
    std::string home = AbsoluteOrEmpty(std::getenv("HOME"));
    if (home.empty()) home = PasswordHome();
    if (home.empty()) return Fail(kErrStorageUnavailable);
    base = home + "/.local/share";
  }
  return path::Clean(base + "/veltrano/data-protection/user.secret");
}

Result<DataProtection> DataProtection::New(ProtectionOptions options) {
  std::string secret = std::move(options.secret_path);
  if (secret.empty()) {
    auto fallback = DefaultUserSecretPath();
    if (!fallback) return Fail(fallback.error());
    secret = std::move(*fallback);
  }
  std::string machine = options.machine_id_path.empty() ? std::string(kDefaultMachineIDPath) : options.machine_id_path;
  return DataProtection(std::move(secret), std::move(machine), options.user_id.value_or(geteuid()));
}

Result<std::string> DataProtection::Protect(std::string_view data, std::string_view entropy) const {
  if (!ValidSize(data.size()) || entropy.empty() || entropy.size() > kMaxProtectedSize) return Fail(kErrInvalidKey);
  if (data.size() + kBlobOverhead > kMaxProtectedSize) return Fail(kErrInvalidKey);
  KeyBytes key;
  if (Error err = UserKey(secret_path_, machine_id_path_, user_id_, true, key)) return Fail(err);
  std::string blob(data.size() + kBlobOverhead, '\0');
  blob[0] = static_cast<char>(kProtectedBlobVersion);
  unsigned char* nonce = U(blob) + 1;
  if (rand::Read(std::span<std::uint8_t>(nonce, kNonceSize))) return Fail(kErrStorageUnavailable);
  CipherCtx ctx = StartGCM(true, key, nonce, entropy);
  unsigned char* out = nonce + kNonceSize;
  int len = 0, tail = 0;
  if (!ctx || EVP_CipherUpdate(ctx.get(), out, &len, U(data), static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(len) != data.size() || EVP_CipherFinal_ex(ctx.get(), out + len, &tail) != 1 ||
      tail != 0 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + data.size()) != 1) {
    return Fail(kErrStorageUnavailable);
  }
  return blob;
}

Result<std::string> DataProtection::Unprotect(std::string_view blob, std::string_view entropy) const {
  if (!ValidSize(blob.size()) || entropy.empty() || entropy.size() > kMaxProtectedSize) return Fail(kErrInvalidKey);
  if (blob.size() <= kBlobOverhead || static_cast<std::uint8_t>(blob[0]) != kProtectedBlobVersion)
    return Fail(kErrInvalidKey);
  KeyBytes key;
  if (Error err = UserKey(secret_path_, machine_id_path_, user_id_, false, key)) return Fail(err);
  const unsigned char* nonce = U(blob) + 1;
  const std::string_view sealed = blob.substr(1 + kNonceSize, blob.size() - kBlobOverhead);
  unsigned char tag[kTagSize];
  memcpy(tag, U(blob) + blob.size() - kTagSize, kTagSize);
  std::string data(sealed.size(), '\0');
  CipherCtx ctx = StartGCM(false, key, nonce, entropy);
  int len = 0, tail = 0;
  // A tag that does not match is another user's, machine's or secret's blob (or one altered since).
  if (!ctx || EVP_CipherUpdate(ctx.get(), U(data), &len, U(sealed), static_cast<int>(sealed.size())) != 1 ||
      static_cast<std::size_t>(len) != sealed.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), U(data) + len, &tail) != 1 || tail != 0) {
    Wipe(data);
    return Fail(kErrStorageUnavailable);
  }
  return data;
}

}  // namespace veltrano::keyvault
