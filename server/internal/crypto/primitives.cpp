#include "server/internal/crypto/primitives.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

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

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

constexpr std::size_t kHashSize = 32;
constexpr std::size_t kBlockSize = 64;

// The fetched SHA-256, shared read-only like the cipher below.
const EVP_MD* SHA256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// HMAC-SHA256 (RFC 2104) over one digest context the caller holds, so that a derivation of three MACs
// allocates one context: EVP_MAC's HMAC copies a digest context, allocating, at every key and every
// result. The key's padded blocks live here and are wiped when it goes; the context's digest state is
// overwritten when it starts again and wiped by OpenSSL when it is freed.
class HMACSHA256State {
 public:
  HMACSHA256State(EVP_MD_CTX* ctx, const EVP_MD* md) : ctx_(ctx), md_(md) {}
  HMACSHA256State(const HMACSHA256State&) = delete;
  HMACSHA256State& operator=(const HMACSHA256State&) = delete;
  ~HMACSHA256State() { Wipe(pads_, sizeof pads_); }

  bool SetKey(std::span<const std::uint8_t> key) {
    std::uint8_t* const inner = pads_;
    std::uint8_t* const outer = pads_ + kBlockSize;
    std::fill_n(inner, kBlockSize, 0);
    if (key.size() > kBlockSize) {
      // A key longer than a block is replaced by its digest.
      unsigned len = 0;
      if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 || EVP_DigestUpdate(ctx_, key.data(), key.size()) != 1 ||
          EVP_DigestFinal_ex(ctx_, inner, &len) != 1 || len != kHashSize) {
        return false;
      }
    } else {
      std::copy(key.begin(), key.end(), inner);
    }
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      outer[i] = static_cast<std::uint8_t>(inner[i] ^ 0x5c);
      inner[i] = static_cast<std::uint8_t>(inner[i] ^ 0x36);
    }
    return true;
  }

  // The MAC of the concatenated parts.
  bool Sum(std::initializer_list<std::string_view> parts, std::uint8_t (&out)[kHashSize]) {
    unsigned len = 0;
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 || EVP_DigestUpdate(ctx_, pads_, kBlockSize) != 1) return false;
    for (std::string_view p : parts) {
      if (EVP_DigestUpdate(ctx_, p.data(), p.size()) != 1) return false;
    }
    // The inner digest goes to out first; the outer one overwrites it.
    return EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == kHashSize &&
           EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1 && EVP_DigestUpdate(ctx_, pads_ + kBlockSize, kBlockSize) == 1 &&
           EVP_DigestUpdate(ctx_, out, kHashSize) == 1 && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == kHashSize;
  }

 private:
  EVP_MD_CTX* ctx_;
  const EVP_MD* md_;
  std::uint8_t pads_[2 * kBlockSize];  // key ^ ipad, key ^ opad
};

// A digest context for HMACSHA256State, or the error of the call that failed.
Result<DigestCtx> NewDigestCtx() {
  if (SHA256Algorithm() == nullptr) return Fail(OpenSSLError("EVP_MD_fetch SHA256"));
  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(OpenSSLError("EVP_MD_CTX_new"));
  return ctx;
}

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

Result<std::size_t> FramedSize(std::initializer_list<std::string_view> fields) {
  std::size_t size = 0;
  for (std::string_view f : fields) {
    if (f.size() > 0xFFFF) return Fail(kErrFieldTooLong);
    size += 2 + f.size();
  }
  return size;
}

void WriteFrame(std::initializer_list<std::string_view> fields, char* out) {
  for (std::string_view f : fields) {
    *out++ = static_cast<char>(f.size() >> 8);
    *out++ = static_cast<char>(f.size() & 0xFF);
    out = std::copy(f.begin(), f.end(), out);
  }
}

}  // namespace

Result<std::string> Frame(std::initializer_list<std::string_view> fields) {
  auto size = FramedSize(fields);
  if (!size) return Fail(size.error());
  std::string out(*size, '\0');
  WriteFrame(fields, out.data());
  return out;
}

Error FrameInto(Framed& out, std::initializer_list<std::string_view> fields) {
  auto size = FramedSize(fields);
  if (!size) return size.error();
  out.heap_.clear();
  out.size_ = *size;
  if (*size <= Framed::kInline) {
    WriteFrame(fields, out.inline_);
  } else {
    out.heap_.resize(*size);
    WriteFrame(fields, out.heap_.data());
  }
  return Error();
}

Error HKDFSalted(std::string_view ikm, std::string_view salt, std::string_view info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * kHashSize) return errors::New("crypto: HKDF output longer than 255 blocks");
  auto ctx = NewDigestCtx();
  if (!ctx) return ctx.error();
  HMACSHA256State mac(ctx->get(), SHA256Algorithm());
  // The pseudorandom key and the last block, wiped on every way out.
  struct State {
    std::uint8_t prk[kHashSize];
    std::uint8_t block[kHashSize];
    ~State() { Wipe(this, sizeof *this); }
  } st;
  const auto fail = [&](std::string_view call) {
    Wipe(out.data(), out.size());
    return OpenSSLError(call);
  };
  // Extract: PRK = HMAC(salt, IKM).
  if (!mac.SetKey(std::span(U(salt), salt.size())) || !mac.Sum({ikm}, st.prk)) return fail("HKDF extract");
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), concatenated and cut to the output's size.
  if (!mac.SetKey(st.prk)) return fail("HKDF expand");
  const std::string_view previous(reinterpret_cast<const char*>(st.block), kHashSize);
  std::size_t done = 0;
  for (unsigned char i = 1; done < out.size(); ++i) {
    const std::string_view counter(reinterpret_cast<const char*>(&i), 1);
    if (!mac.Sum({i > 1 ? previous : std::string_view(), info, counter}, st.block)) return fail("HKDF expand");
    const std::size_t n = std::min(kHashSize, out.size() - done);
    std::copy_n(st.block, n, out.data() + done);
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
  auto ctx = NewDigestCtx();
  if (!ctx) return ctx.error();
  HMACSHA256State mac(ctx->get(), SHA256Algorithm());
  std::uint8_t sum[kHashSize];
  if (!mac.SetKey(key) || !mac.Sum({data}, sum)) {
    Wipe(out.data(), out.size());
    return OpenSSLError("HMAC-SHA256");
  }
  std::copy_n(sum, kHashSize, out.data());
  Wipe(sum, sizeof sum);
  return Error();
}

void Wipe(void* p, std::size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace veltrano::crypto::detail
