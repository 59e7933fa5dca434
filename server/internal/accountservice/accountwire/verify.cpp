#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"
#include "server/internal/accountservice/accountwire/accountwire.h"

namespace veltrano::accountwire {

Error VerifyEd25519(std::string_view public_key, std::string_view message, const Signature& sig) {
  if (public_key.size() != kPublicKeySize) {
    return errors::Errorf("%w: public key is %d bytes, want %d", kErrInvalidKey, public_key.size(), kPublicKeySize);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return kErrSignature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return kErrSignature;
  static const unsigned char kEmpty = 0;
  const auto* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestVerify(ctx.get(), sig.bytes.data(), sig.bytes.size(), data, message.size()) != 1) {
    return kErrSignature;
  }
  return Error();
}

Result<DirectoryResponse> VerifyDirectoryResponse(std::string_view public_key,
                                                  const SignedDirectoryResponse& signed_answer, const Nonce& expected) {
  const DirectoryResponse& d = signed_answer.directory;
  if (Error err = VerifyEd25519(public_key, d.Canonical(), signed_answer.signature)) return Fail(err);
  // Constant time: how many leading bytes matched is nobody's business.
  if (CRYPTO_memcmp(d.nonce.bytes.data(), expected.bytes.data(), kNonceSize) != 0) return Fail(kErrNonceMismatch);
  if (Error err = d.Validate()) return Fail(err);
  return d;
}

Result<ServerReportResponse> VerifyServerReportResponse(std::string_view public_key,
                                                        const SignedServerReportResponse& signed_answer) {
  const ServerReportResponse& r = signed_answer.answer;
  if (Error err = VerifyEd25519(public_key, r.Canonical(), signed_answer.signature)) return Fail(err);
  if (Error err = r.Validate()) return Fail(err);
  return r;
}

namespace {

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

Result<ProfileToken> VerifyProfileToken(std::string_view token, std::string_view public_key) {
  if (public_key.size() != kPublicKeySize) {
    return Fail(
        errors::Errorf("%w: public key is %d bytes, want %d", kErrInvalidKey, public_key.size(), kPublicKeySize));
  }
  if (!token.starts_with(kProfileTokenPrefix)) {
    return Fail(errors::Errorf("%w: profile token has the wrong prefix", kErrInvalidMessage));
  }
  const std::string_view rest = token.substr(kProfileTokenPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) {
    return Fail(errors::Errorf("%w: profile token has the wrong number of segments", kErrInvalidMessage));
  }
  const std::string_view payload_text = rest.substr(0, dot);
  const std::string_view sig_text = rest.substr(dot + 1);

  auto payload = codec::Base64URLDecode(payload_text);
  if (!payload) return Fail(errors::Errorf("%w: profile token payload is not base64url", kErrInvalidMessage));
  if (codec::Base64URLEncode(*payload) != payload_text) {
    return Fail(errors::Errorf("%w: profile token payload is not canonical base64url", kErrInvalidMessage));
  }
  auto sig_raw = codec::Base64URLDecode(sig_text);
  if (!sig_raw || sig_raw->size() != kSignatureSize) {
    return Fail(errors::Errorf("%w: profile token signature is invalid", kErrInvalidMessage));
  }
  if (codec::Base64URLEncode(*sig_raw) != sig_text) {
    return Fail(errors::Errorf("%w: profile token signature is not canonical base64url", kErrInvalidMessage));
  }
  Signature sig;
  std::copy(sig_raw->begin(), sig_raw->end(), sig.bytes.begin());

  json::ParseOptions parse;
  parse.trailing = json::Trailing::kIgnore;
  auto doc = json::ParsePrefix(*payload, parse);
  if (!doc) return Fail(errors::Errorf("%w: profile token payload: %v", kErrInvalidMessage, doc.error()));
  if (!OnlySpace(std::string_view(*payload).substr(doc->end))) {
    return Fail(errors::Errorf("%w: profile token payload has trailing data", kErrInvalidMessage));
  }
  if (!doc->value.IsObject()) {
    return Fail(errors::Errorf("%w: profile token payload: %v", kErrInvalidMessage,
                               "JSON " + std::string(doc->value.KindName()) + ", not an object"));
  }
  ProfileToken t;
  if (Error err = json::DecodeValue(doc->value, t, json::DecodeOptions::Strict())) {
    return Fail(errors::Errorf("%w: profile token payload: %v", kErrInvalidMessage, err));
  }
  if (Error err = t.Validate()) return Fail(err);
  if (Error err = VerifyEd25519(public_key, t.Canonical(), sig)) return Fail(err);
  const time::Duration lifetime = t.expiresAt.Sub(t.issuedAt);
  if (lifetime > kMaxProfileTokenLifetime) {
    return Fail(errors::Errorf("%w: profile token lifetime is %s, max %s", kErrInvalidMessage, FormatDuration(lifetime),
                               FormatDuration(kMaxProfileTokenLifetime)));
  }
  return t;
}

}  // namespace veltrano::accountwire
