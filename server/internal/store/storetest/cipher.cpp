/*
 * Seals payloads with AES-256-GCM and turns index values into shortened HMAC-SHA-256 tokens. Every
 * working key is derived from the instance's one key, separated by label, tenant and kind. Seal
 * and Open must agree on the purpose check, the derived key, the additional data and the envelope
 * layout, so a change to one needs the same change in the other. BlindIndex normalises its value
 * first, so spellings that normalise alike share a token. Cipher contexts, derived keys and the
 * transliterator are kept per thread.
 */
#include "server/internal/store/storetest/cipher.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/codec.h"

namespace veltrano::store::storetest {
namespace {

constexpr std::string_view kEnvelopePrefix = "VTE2:";
// The decoded envelope is key ID, nonce, ciphertext and tag, in that order. An empty plain text
// therefore still takes 8 + 12 + 16 = 36 bytes, the least Open accepts. Twelve bytes is OpenSSL's
// default nonce length for GCM, so no call sets it.
constexpr std::size_t kKeyIDLen = 8, kNonceLen = 12, kTagLen = 16;

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // Built with its length because the 32 bytes may contain zeros.
  return std::string(reinterpret_cast<char*>(out), len);
}

struct Purpose {
  std::string kind;
  std::string context;
};

// Splits at the first slash: "document/staff" becomes kind document and context staff. Without a
// slash the whole text is the kind and the context stays empty.
Result<Purpose> CheckPurpose(std::string_view purpose) {
  auto slash = purpose.find('/');
  Purpose p{std::string(purpose.substr(0, slash)),
            slash == std::string_view::npos ? "" : std::string(purpose.substr(slash + 1))};
  if (p.kind != "document" && p.kind != "journal" && p.kind != "ref" && p.kind != "account") {
    return Fail(errors::Errorf("%w: %q", kErrUnknownPurpose, purpose));
  }
  // Tests for the slash, not for a non-empty context, so "document/" is still looked up as a
  // collection while "document" is not.
  if (slash != std::string_view::npos) {
    if (auto c = ParseCollection(p.context); !c)
      return Fail(errors::Errorf("cipher: purpose %q: %w", purpose, c.error()));
  }
  return p;
}

std::string AAD(const tenant::ID& tenant, const Purpose& p) {
  // The zero bytes keep neighbouring parts from running together. The context is bound here and
  // not in the key: text sealed for document/staff does not open as document/settings, although
  // both use the same key.
  return tenant.String() + '\0' + p.kind + '\0' + p.context;
}

std::atomic<std::uint64_t> nextSerial{1};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A context allocated and bound to AES-256-GCM once per thread and direction; each use sets only the
// key and nonce. A context must not be used by two threads at once.
EVP_CIPHER_CTX* GCMContext(bool encrypt) {
  thread_local const CipherContext sealing = [] {
    CipherContext c(EVP_CIPHER_CTX_new());
    if (c) EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    return c;
  }();
  thread_local const CipherContext opening = [] {
    CipherContext c(EVP_CIPHER_CTX_new());
    if (c) EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    return c;
  }();
  return encrypt ? sealing.get() : opening.get();
}

}  // namespace

std::string NormalizeIndexValue(std::string_view value) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  // If ICU cannot supply the normaliser, the text goes on without this step instead of failing.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) s = nfkc->normalize(s, status);
  s.toLower(icu::Locale::getRoot());
  // Must come after composing and lowercasing, which leave one form to look for, and before the
  // marks are stripped: "MÜLLER" becomes "mueller", where stripping first would give "muller".
  s.findAndReplace(u"ä", u"ae").findAndReplace(u"ö", u"oe").findAndReplace(u"ü", u"ue").findAndReplace(u"ß", u"ss");
  // Building the transliterator parses its rules, far slower than using it: one per thread, as an
  // instance must not be used by two threads at once.
  thread_local const std::unique_ptr<icu::Transliterator> strip = [] {
    UErrorCode created = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("NFD; [:Nonspacing Mark:] Remove; NFC", UTRANS_FORWARD, created));
    return U_SUCCESS(created) ? std::move(t) : nullptr;
  }();
  // Removes the marks that are left, so "é" becomes "e".
  if (strip) strip->transliterate(s);
  icu::UnicodeString out;
  // A space is written only once another character follows, which drops blanks at both ends and
  // shrinks runs to one: "  Erika   Muster " ends as "erika muster".
  bool pending_space = false;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    // Steps by one or two units, so a surrogate pair stays one character.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      pending_space = !out.isEmpty();
      continue;
    }
    if (pending_space) out.append(static_cast<UChar>(' '));
    pending_space = false;
    out.append(c);
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// Members are initialised in the order the class declares them, so key_ has to be declared before
// key_id_, which is computed from it.
TestCipher::TestCipher(std::string key)
    : key_(std::move(key)),
      key_id_(Hmac(key_, "key-id").substr(0, kKeyIDLen)),
      serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

// Each thread keeps the keys it derived, named by the cipher's serial (never reused, unlike an address),
// so that no lock is taken per operation.
std::string TestCipher::Derive(std::string_view label, const tenant::ID& tenant, std::string_view kind) const {
  constexpr std::size_t kKeptKeys = 256;
  thread_local std::unordered_map<std::string, std::string> derived;
  thread_local std::string name;
  const std::string scope = tenant.String();
  // The serial has a fixed width and needs no separator after it. It keeps two ciphers on one
  // thread from finding each other's keys.
  name.assign(reinterpret_cast<const char*>(&serial_), sizeof serial_);
  name.append(label).append(1, '\0').append(scope).append(1, '\0').append(kind);
  if (auto it = derived.find(name); it != derived.end()) return it->second;
  // The serial is left out here, so two ciphers built from the same key derive the same keys and
  // can open each other's envelopes.
  std::string key = Hmac(key_, std::string(label) + '\0' + scope + '\0' + std::string(kind));
  // Bounds the map at 256 keys per thread by emptying it; a cleared key is simply derived again.
  if (derived.size() >= kKeptKeys) derived.clear();
  derived.emplace(name, key);
  return key;
}

Result<Bytes> TestCipher::Seal(const tenant::ID& tenant, std::string_view purpose, std::string_view plain) const {
  // Counted before the checks, so refused calls count too.
  ++seals;
  auto p = CheckPurpose(purpose);
  if (!p) return Fail(p.error());
  std::string key = Derive("seal", tenant, p->kind);
  std::string aad = AAD(tenant, *p);
  std::string nonce(kNonceLen, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceLen));
  std::string ct(plain.size(), '\0');
  std::string tag(kTagLen, '\0');
  EVP_CIPHER_CTX* c = GCMContext(true);
  if (c == nullptr) return Fail(errors::New("cipher: no cipher context"));
  int len = 0;
  // The null cipher keeps the algorithm bound in GCMContext. The key must be 32 bytes, which is
  // what Derive returns.
  EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output marks this as additional data, which GCM takes before the text.
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, nullptr, &len);
  // The tag exists only after the final call.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data());
  return std::string(kEnvelopePrefix) + codec::Base64URLEncode(key_id_ + nonce + ct + tag);
}

Result<Bytes> TestCipher::Open(const tenant::ID& tenant, std::string_view purpose, std::string_view sealed) const {
  ++opens;
  auto p = CheckPurpose(purpose);
  if (!p) return Fail(p.error());
  if (!sealed.starts_with(kEnvelopePrefix)) return Fail(errors::Errorf("%w", kErrMalformedEnvelope));
  auto raw = codec::Base64URLDecode(sealed.substr(kEnvelopePrefix.size()));
  if (!raw || raw->size() < kKeyIDLen + kNonceLen + kTagLen) return Fail(errors::Errorf("%w", kErrMalformedEnvelope));
  const std::string_view bytes = *raw;
  const std::string_view id = bytes.substr(0, kKeyIDLen);
  // Checked before decrypting, so an envelope from another key is told apart from a damaged one.
  if (id != key_id_) return Fail(errors::Errorf("%w: key %s", kErrUnknownKey, codec::HexEncode(id)));
  const std::string_view nonce = bytes.substr(kKeyIDLen, kNonceLen);
  const std::string_view ct = bytes.substr(kKeyIDLen + kNonceLen, bytes.size() - kKeyIDLen - kNonceLen - kTagLen);
  std::string tag(bytes.substr(bytes.size() - kTagLen));
  std::string key = Derive("seal", tenant, p->kind);
  std::string aad = AAD(tenant, *p);
  std::string plain(ct.size(), '\0');
  EVP_CIPHER_CTX* c = GCMContext(false);
  if (c == nullptr) return Fail(errors::New("cipher: no cipher context"));
  int len = 0;
  EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size()));
  // Must be set before the final call, which compares it with the computed tag.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data());
  int ok = EVP_DecryptFinal_ex(c, nullptr, &len);
  // The decrypted bytes are already in plain but unverified until this point, so on failure they
  // are dropped.
  if (ok != 1) return Fail(kErrDecryptionFailed);
  return plain;
}

Result<std::string> TestCipher::BlindIndex(const tenant::ID& tenant, std::string_view field,
                                           std::string_view value) const {
  ++blinds;
  if (field != "order-number" && field != "customer-name" && field != "username" && field != "journal-ref") {
    return Fail(errors::Errorf("crypto: unknown blind-index field %q", field));
  }
  std::string norm = NormalizeIndexValue(value);
  // A value of nothing but blanks ends up here too, and the message shows it as given.
  if (norm.empty()) return Fail(errors::Errorf("%w: %q", kErrEmptyIndexValue, value));
  std::string key = Derive("blind", tenant, "");
  // The field is part of the hashed text, so one value gets different tokens in different fields.
  // Half of the 32 bytes are kept, giving 32 hex digits.
  return codec::HexEncode(Hmac(key, std::string(field) + '\0' + norm).substr(0, 16));
}

}  // namespace veltrano::store::storetest
