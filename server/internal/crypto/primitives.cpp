#include "server/internal/crypto/primitives.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "server/internal/crypto/scheme.h"

namespace veltrano::crypto::detail {
namespace {

const Error kErrFieldTooLong = errors::New("crypto: derivation field longer than 65535 bytes");

// The reason of OpenSSL's latest error (the queue is cleared), naming the call that failed.
Error OpenSSLError(std::string_view call) {
  const unsigned long code = ERR_get_error();
  char reason[256] = "no reason given";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return errors::New(Sprintf("%s: %s", call, std::string(reason)));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC-SHA256 context with its digest chosen and no key, shared read-only: each derivation starts
// from a copy of it, so no call looks the algorithms up by name, and the copy, with the keys it held,
// is wiped and freed when the derivation ends.
const EVP_MAC_CTX* HMACTemplate() {
  static EVP_MAC_CTX* const tmpl = []() -> EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    if (ctx == nullptr) return nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }();
  return tmpl;
}

constexpr std::size_t kHashSize = 32;

// The fetched AES-256-GCM (a method table, shared read-only): EVP_aes_256_gcm() is looked up by name in
// every context it starts.
const EVP_CIPHER* AESGCMAlgorithm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP's update calls take an int length.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Starts AES-256-GCM for encrypting or decrypting under key and nonce with the additional data fed.
Result<CipherCtx> StartGCM(bool encrypt, std::span<const std::uint8_t, kKeySize> key,
                           std::span<const std::uint8_t, kNonceSize> nonce, std::string_view additional) {
  static_assert(kNonceSize == 12, "GCM's default nonce length");
  const EVP_CIPHER* cipher = AESGCMAlgorithm();
  if (cipher == nullptr) return Fail(errors::Errorf("crypto: aes: %w", OpenSSLError("EVP_CIPHER_fetch AES-256-GCM")));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(errors::Errorf("crypto: aes: %w", OpenSSLError("EVP_CIPHER_CTX_new")));
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return Fail(errors::Errorf("crypto: aes: %w", OpenSSLError("EVP_CipherInit_ex2")));
  }
  if (!FitsInt(additional.size()))
    return Fail(errors::Errorf("crypto: gcm: %w", errors::New("additional data too long")));
  int len = 0;
  if (!additional.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, U(additional), static_cast<int>(additional.size())) != 1) {
    return Fail(errors::Errorf("crypto: gcm: %w", OpenSSLError("EVP_CipherUpdate")));
  }
  return ctx;
}

// Runs the cipher over in, writing in.size() bytes at out.
Error Update(EVP_CIPHER_CTX* ctx, std::string_view in, std::uint8_t* out) {
  while (!in.empty()) {
    const std::size_t n = FitsInt(in.size()) ? in.size() : static_cast<std::size_t>(INT_MAX);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, U(in), static_cast<int>(n)) != 1 || static_cast<std::size_t>(len) != n) {
      return errors::Errorf("crypto: gcm: %w", OpenSSLError("EVP_CipherUpdate"));
    }
    in.remove_prefix(n);
    out += n;
  }
  return Error();
}

}  // namespace

Result<std::string> Frame(std::initializer_list<std::string_view> fields) {
  std::size_t size = 0;
  for (std::string_view f : fields) {
    if (f.size() > 0xFFFF) return Fail(kErrFieldTooLong);
    size += 2 + f.size();
  }
  std::string out;
  out.reserve(size);
  for (std::string_view f : fields) {
    out.push_back(static_cast<char>(f.size() >> 8));
    out.push_back(static_cast<char>(f.size() & 0xFF));
    out.append(f);
  }
  return out;
}

Error HKDFSalted(std::string_view ikm, std::string_view salt, std::string_view info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * kHashSize) return errors::New("crypto: HKDF output longer than 255 blocks");
  const EVP_MAC_CTX* tmpl = HMACTemplate();
  if (tmpl == nullptr) return OpenSSLError("EVP_MAC_fetch HMAC-SHA256");
  MacCtx ctx(EVP_MAC_CTX_dup(tmpl));
  if (!ctx) return OpenSSLError("EVP_MAC_CTX_dup");
  // The pseudorandom key and the last block, wiped on every way out.
  struct State {
    std::uint8_t prk[kHashSize];
    std::uint8_t block[kHashSize];
    ~State() { Wipe(this, sizeof *this); }
  } st;
  std::uint8_t* const prk = st.prk;
  std::uint8_t* const block = st.block;
  const auto fail = [&](std::string_view call) {
    Wipe(out.data(), out.size());
    return OpenSSLError(call);
  };
  std::size_t len = 0;
  // Extract: PRK = HMAC(salt, IKM).
  if (EVP_MAC_init(ctx.get(), U(salt), salt.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), U(ikm), ikm.size()) != 1 || EVP_MAC_final(ctx.get(), prk, &len, kHashSize) != 1 ||
      len != kHashSize) {
    return fail("HKDF extract");
  }
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), concatenated and cut to the output's size.
  std::size_t done = 0;
  for (unsigned char i = 1; done < out.size(); ++i) {
    if (EVP_MAC_init(ctx.get(), prk, kHashSize, nullptr) != 1 ||
        (i > 1 && EVP_MAC_update(ctx.get(), block, kHashSize) != 1) ||
        EVP_MAC_update(ctx.get(), U(info), info.size()) != 1 || EVP_MAC_update(ctx.get(), &i, 1) != 1 ||
        EVP_MAC_final(ctx.get(), block, &len, kHashSize) != 1 || len != kHashSize) {
      return fail("HKDF expand");
    }
    const std::size_t n = std::min(kHashSize, out.size() - done);
    std::copy_n(block, n, out.data() + done);
    done += n;
  }
  return Error();
}

Error HKDF(std::string_view ikm, std::string_view info, std::span<std::uint8_t> out) {
  return HKDFSalted(ikm, scheme::kDerivationSalt, info, out);
}

Error SealGCM(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kNonceSize> nonce,
              std::string_view additional, std::string_view plaintext, std::uint8_t* out) {
  auto ctx = StartGCM(true, key, nonce, additional);
  if (!ctx) return ctx.error();
  if (Error err = Update(ctx->get(), plaintext, out)) return err;
  int len = 0;
  if (EVP_CipherFinal_ex(ctx->get(), out + plaintext.size(), &len) != 1 || len != 0) {
    return errors::Errorf("crypto: gcm: %w", OpenSSLError("EVP_CipherFinal_ex"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plaintext.size()) != 1) {
    return errors::Errorf("crypto: gcm: %w", OpenSSLError("EVP_CTRL_GCM_GET_TAG"));
  }
  return Error();
}

Error OpenGCM(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kNonceSize> nonce,
              std::string_view additional, std::string_view sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return kErrDecryptionFailed;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  auto ctx = StartGCM(false, key, nonce, additional);
  if (!ctx) return ctx.error();
  if (Error err = Update(ctx->get(), ciphertext, out)) {
    Wipe(out, ciphertext.size());
    return err;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    Wipe(out, ciphertext.size());
    return errors::Errorf("crypto: gcm: %w", OpenSSLError("EVP_CTRL_GCM_SET_TAG"));
  }
  int len = 0;
  if (EVP_CipherFinal_ex(ctx->get(), out + ciphertext.size(), &len) != 1) {
    ERR_clear_error();
    Wipe(out, ciphertext.size());
    return kErrDecryptionFailed;
  }
  return Error();
}

Error HMACSHA256(std::span<const std::uint8_t> key, std::string_view data, std::span<std::uint8_t, 32> out) {
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), U(data), data.size(), out.data(),
                out.size(), &len) == nullptr ||
      len != out.size()) {
    Wipe(out.data(), out.size());
    return OpenSSLError("EVP_Q_mac HMAC-SHA256");
  }
  return Error();
}

void Wipe(void* p, std::size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace veltrano::crypto::detail
