/*
 * Computes and checks HMAC values under the installation's key, and checks card signatures against
 * the certificate stored with them. Signing and verifying both go through MAC, where a label
 * separates the uses, so a value made for one purpose does not pass for another. Protocol releases
 * are first turned into payload bytes by ProtocolPayload, which signing and verification share.
 * Across the verifiers, a false result means the signature does not fit, while an error means it
 * could not be judged.
 */
#include "server/internal/integrations/release/signer.h"

#include <array>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"
#include "server/internal/crypto/signpayload/signpayload.h"

namespace veltrano::release {
namespace {

namespace signpayload = crypto::signpayload;

constexpr std::string_view kSimulatedMarker = "SIM1:";

Error kindError(std::string_view kind) { return errors::Errorf("%w: %s", kErrKindNotJudged, kind); }

// Refusing empty values matters because MAC returns an empty string on failure: without it, a
// failed computation would equal an empty stored value. CRYPTO_memcmp takes the same time wherever
// the bytes differ.
bool constantEqual(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The values are positional and must follow the field order of signpayload::Protocol.
signpayload::Protocol protocolOf(const weighing::ReleaseFacts& f) {
  return signpayload::Protocol{f.Order,       f.MeasuredMilligrams, f.Unweighed, f.ExpectedMilligrams,
                               f.BatchNumber, f.RecordedAt,         f.SignedBy,  f.SignedAt};
}

// These words go into the signed bytes of drawn protocols, so changing one makes stored signatures
// under it fail to verify.
std::string roleText(batchproduction::AccountRole r) {
  switch (r) {
    case batchproduction::AccountRole::kAdmin: return "admin";
    case batchproduction::AccountRole::kPharmacist: return "pharmacist";
    case batchproduction::AccountRole::kAssistant: return "assistant";
  }
  return "unknown";
}

// Part of the signed bytes too, with the same consequence as the role words.
std::string sourceText(batchproduction::AccountSource s) {
  switch (s) {
    case batchproduction::AccountSource::kPlatform: return "platform";
    case batchproduction::AccountSource::kSettings: return "settings";
  }
  return "unknown";
}

// The digest of a card-signature algorithm name (trimmed, any case), and whether the key is RSA.
struct CardAlgorithm {
  // Points to a digest object owned by OpenSSL, so nothing here frees it.
  const EVP_MD* digest;
  int keyType;
};

// Names must match in full once normalised: " ecdsa-sha256 " gives SHA-256 with an EC key, while
// "SHA256" alone gives no result.
std::optional<CardAlgorithm> cardAlgorithm(std::string_view name) {
  const std::string n = text::ToUpper(text::TrimSpace(name));
  if (n == "RSA-SHA256") return CardAlgorithm{EVP_sha256(), EVP_PKEY_RSA};
  if (n == "RSA-SHA384") return CardAlgorithm{EVP_sha384(), EVP_PKEY_RSA};
  if (n == "RSA-SHA512") return CardAlgorithm{EVP_sha512(), EVP_PKEY_RSA};
  if (n == "ECDSA-SHA256") return CardAlgorithm{EVP_sha256(), EVP_PKEY_EC};
  if (n == "ECDSA-SHA384") return CardAlgorithm{EVP_sha384(), EVP_PKEY_EC};
  if (n == "ECDSA-SHA512") return CardAlgorithm{EVP_sha512(), EVP_PKEY_EC};
  return std::nullopt;
}

struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeMDCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The shared rules of both qualified verifiers.
Result<bool> verifyAgainstCard(const Signer& signer, std::string_view payload, std::string_view algorithm,
                               std::string_view value, const std::optional<signatures::Certificate>& certificate) {
  if (payload.empty()) return Fail(kErrNothingToSign);
  // The value must be longer than the marker, so a bare "SIM1:" is not treated as simulated and
  // goes on to the certificate check. What follows the marker is compared with the MAC under the
  // simulated label, and the algorithm name plays no part.
  if (value.size() > kSimulatedMarker.size() && value.starts_with(kSimulatedMarker)) {
    return signer.Matches(Label::kSimulatedQES, payload, value.substr(kSimulatedMarker.size()));
  }
  // The non-empty chain is checked here because verifyCardValue reads its first entry without
  // asking.
  if (certificate && !certificate->Chain.empty()) return verifyCardValue(payload, algorithm, value, *certificate);
  return Fail(errors::Errorf("%w: a qualified signature with no certificate and no simulator marker", kErrCannotCheck));
}

}  // namespace

std::string_view LabelText(Label l) {
  switch (l) {
    case Label::kInternalRelease: return "veltrano/release/internal-release/v1";
    case Label::kProtocolRelease: return "veltrano/release/protocol-release/v1";
    case Label::kSimulatedQES: return "veltrano/release/simulated-qes/v1";
    case Label::kSimulatedPassword: return "veltrano/release/simulated-password/v1";
    case Label::kQESTicket: return "veltrano/release/qes-ticket/v1";
  }
  return "";
}

Result<std::shared_ptr<Signer>> NewSigner(std::string_view key) {
  // The length is counted in bytes: 31 is refused, 32 is accepted.
  if (key.size() < kMinKeyBytes) {
    return Fail(errors::Errorf("%w: %d bytes, at least %d required", kErrUnusableReleaseKey, key.size(), kMinKeyBytes));
  }
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use, hence the plain new.
  return std::shared_ptr<Signer>(new Signer(std::string(key)));
}

std::string Signer::MAC(Label label, std::string_view payload) const {
  const std::string_view l = LabelText(label);
  std::string input;
  input.reserve(l.size() + 1 + payload.size());
  input.append(l);
  // The zero byte marks where the label ends, as no label contains one. Without it, label "ab"
  // with payload "c" and label "a" with payload "bc" would give the same input.
  input.push_back('\0');
  input.append(payload);
  // SHA-256 yields 32 bytes, which become 64 hex digits.
  std::array<unsigned char, 32> out{};
  std::size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), out.size(), &n)) {
    return "";  // never matches: an empty value is refused
  }
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(out.data()), n));
}

// Recomputes the MAC and compares the text, so the stored value must be the exact lower-case hex;
// the same digits in upper case do not match.
bool Signer::Matches(Label label, std::string_view payload, std::string_view value) const {
  return constantEqual(value, MAC(label, payload));
}

Result<batchproduction::InternalSignature> Signer::SignRelease(std::string_view payload) {
  if (payload.empty()) return Fail(kErrNothingToSign);
  return batchproduction::InternalSignature{MAC(Label::kInternalRelease, payload), std::string(kAlgorithmHMAC)};
}

Result<bool> Signer::Verify(std::string_view payload, const batchproduction::Signature& s) {
  // Drawn batch releases carry the same internal-release MAC as plain ones, so both kinds are
  // judged here. Other kinds are an error and not false, because this verifier can say nothing
  // about them.
  if (s.Kind != batchproduction::SignatureKind::kInternalRelease && s.Kind != batchproduction::SignatureKind::kDrawn) {
    return Fail(kindError(batchproduction::String(s.Kind)));
  }
  if (payload.empty()) return Fail(kErrNothingToSign);
  return Matches(Label::kInternalRelease, payload, s.Value);
}

// Builds the exact bytes that are signed. With a drawing, the account and the image become part of
// them; without one, the protocol fields stand alone.
Result<std::string> Signer::ProtocolPayload(const weighing::ReleaseFacts& f) {
  if (f.Drawing) {
    // Validate and ValidFor yield a true value when something is wrong. A drawing needs a valid
    // account whose tenant text parses and fits that account.
    if (f.Drawing->Validate() || !f.Account) return Fail(kErrNothingToSign);
    auto pharmacy = tenant::Parse(f.Account->Tenant);
    if (!pharmacy || f.Account->ValidFor(*pharmacy)) return Fail(kErrNothingToSign);
    signpayload::DrawnProtocol drawn{protocolOf(f),
                                     {f.Account->ID, f.Account->Username, roleText(f.Account->Role),
                                      sourceText(f.Account->Source), f.Account->Tenant},
                                     f.Drawing->Image};
    return drawn.Bytes();
  }
  // An account without a drawing would not be covered by the plain payload, so it is refused
  // instead of being left out unnoticed.
  if (f.Account) return Fail(kErrNothingToSign);
  return protocolOf(f).Bytes();
}

Result<weighing::Release> Signer::SignProtocol(const weighing::ReleaseFacts& f) {
  // Signing asks for the canonical form of the drawing, whereas ProtocolPayload, which
  // verification also uses, asks only for a valid one.
  if (f.Drawing && f.Drawing->ValidateCanonical()) return Fail(kErrNothingToSign);
  auto payload = ProtocolPayload(f);
  if (!payload) return Fail(payload.error());
  weighing::Release r;
  r.Kind = weighing::ReleaseKind::kInternal;
  // Plain releases carry version 0 and drawn ones version 2; VerifyProtocol rejects an internal
  // release with any other version than 0.
  r.PayloadVersion = 0;
  r.Algorithm = std::string(kAlgorithmHMAC);
  r.Value = MAC(Label::kProtocolRelease, *payload);
  r.SignedBy = f.SignedBy;
  r.SignedAt = f.SignedAt;
  if (f.Drawing) {
    r.Kind = weighing::ReleaseKind::kDrawn;
    r.PayloadVersion = 2;
    // The account can be dereferenced here because ProtocolPayload has already failed for a
    // drawing without one. The release gets its own copies, independent of the facts passed in.
    r.Account = std::make_shared<const batchproduction::Account>(*f.Account);
    r.Drawing = std::make_shared<const signatures::Drawing>(*f.Drawing);
  }
  return r;
}

// Checks that the release record agrees with the facts in its shape, then recomputes the MAC from
// the facts.
Result<bool> Signer::VerifyProtocol(const weighing::ReleaseFacts& f, const weighing::Release& r) {
  if (r.Kind == weighing::ReleaseKind::kDrawn) {
    if (r.Validate() || !f.Account || !f.Drawing || !r.Account || !r.Drawing) return false;
    // The MAC is computed from the facts alone, so a differing account, image, signer or time in
    // the record would go unnoticed without this comparison.
    if (!(*r.Account == *f.Account) || r.Drawing->Image != f.Drawing->Image || r.SignedBy != f.SignedBy ||
        !(r.SignedAt == f.SignedAt)) {
      return false;
    }
  } else if (r.Kind == weighing::ReleaseKind::kInternal) {
    // An internal release must be free of drawn parts on both sides, in the record and in the
    // facts.
    if (r.Account || r.Drawing || r.PayloadVersion != 0 || f.Account || f.Drawing) return false;
  } else {
    return Fail(kindError(weighing::ToString(r.Kind)));
  }
  auto payload = ProtocolPayload(f);
  if (!payload) return Fail(payload.error());
  if (Matches(Label::kProtocolRelease, *payload, r.Value)) return true;
  // The second attempt is for internal releases whose facts now say unweighed. For example, a
  // record signed with Unweighed false and marked true later fails the first match and passes the
  // second. The reverse change gets no second attempt.
  if (r.Kind == weighing::ReleaseKind::kDrawn || !f.Unweighed) return false;
  // An archived record marked unweighed later still verifies against the signature made before.
  weighing::ReleaseFacts weighed = f;
  weighed.Unweighed = false;
  auto before = ProtocolPayload(weighed);
  if (!before) return false;
  return Matches(Label::kProtocolRelease, *before, r.Value);
}

// Tickets have their own label, so a release signature over the same payload is not accepted as a
// ticket.
Result<std::string> Signer::SignTicket(std::string_view payload) {
  if (payload.empty()) return Fail(kErrNothingToSign);
  return MAC(Label::kQESTicket, payload);
}

Result<bool> Signer::VerifyTicket(std::string_view payload, std::string_view value) {
  if (payload.empty()) return Fail(kErrNothingToSign);
  return Matches(Label::kQESTicket, payload, value);
}

// Problems with the algorithm name or the stored certificate are errors; a value that does not
// decode, or a key of the wrong type, is false. The chain must not be empty, which the caller
// ensures.
Result<bool> verifyCardValue(std::string_view payload, std::string_view algorithm, std::string_view value,
                             const signatures::Certificate& certificate) {
  auto alg = cardAlgorithm(algorithm);
  if (!alg) return Fail(errors::Errorf("%w: algorithm %q", kErrCannotCheck, algorithm));
  auto der = codec::Base64Decode(certificate.Chain.front());
  if (!der) return Fail(errors::Errorf("%w: the stored certificate is not base64", kErrCannotCheck));
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, FreeX509> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // d2i_X509 moves p past the bytes it has read, so p must end exactly at the end of the data. A
  // certificate followed by extra bytes is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return Fail(errors::Errorf("%w: the stored certificate cannot be read", kErrCannotCheck));
  }
  auto sig = codec::Base64Decode(value);
  if (!sig || sig->empty()) return false;
  // The key is borrowed from the certificate: it must not be freed here, and cert has to outlive
  // its use.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // The named algorithm must fit the certificate's key: "RSA-SHA256" beside an EC certificate is
  // false before any signature is checked.
  if (!key || EVP_PKEY_get_base_id(key) != alg->keyType) return false;
  std::unique_ptr<EVP_MD_CTX, FreeMDCtx> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, alg->digest, nullptr, key) != 1) return false;
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                  reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative number for
  // other failures, which a plain conversion to bool would turn into true.
  return ok == 1;
}

// The signer is needed for values with the simulator marker; real card values are judged by their
// certificate.
Result<bool> QESVerifier::Verify(std::string_view payload, const batchproduction::Signature& s) {
  if (s.Kind != batchproduction::SignatureKind::kQESHBA) return Fail(kindError(batchproduction::String(s.Kind)));
  return verifyAgainstCard(*signer_, payload, s.Algorithm, s.Value, s.Certificate);
}

// Uses the same label as internal batch releases, so the payload bytes alone tell the two apart.
Result<bool> ProductTypeVerifier::Verify(std::string_view payload, const products::Signature& s) {
  if (s.Kind != products::SignatureKind::kInternal) return Fail(kindError(products::String(s.Kind)));
  if (payload.empty()) return Fail(kErrNothingToSign);
  return signer_->Matches(Label::kInternalRelease, payload, s.Value);
}

// Follows the same rules as the batch verifier through the shared helper and differs in the
// signature type and the kind it accepts.
Result<bool> ProductTypeQESVerifier::Verify(std::string_view payload, const products::Signature& s) {
  if (s.Kind != products::SignatureKind::kQualified) return Fail(kindError(products::String(s.Kind)));
  return verifyAgainstCard(*signer_, payload, s.Algorithm, s.Value, s.Certificate);
}

// Refusing a null signer at construction lets Verify dereference it without a check; the two
// factories below do the same.
Result<std::shared_ptr<QESVerifier>> NewQESVerifier(std::shared_ptr<const Signer> signer) {
  if (!signer) {
    return Fail(
        errors::Errorf("%w: the qualified verifier needs the installation's release key", kErrUnusableConfiguration));
  }
  return std::make_shared<QESVerifier>(std::move(signer));
}

Result<std::shared_ptr<ProductTypeVerifier>> NewProductTypeVerifier(std::shared_ptr<const Signer> signer) {
  if (!signer) {
    return Fail(errors::Errorf("%w: the document-set verifier needs the installation's release key",
                               kErrUnusableConfiguration));
  }
  return std::make_shared<ProductTypeVerifier>(std::move(signer));
}

Result<std::shared_ptr<ProductTypeQESVerifier>> NewProductTypeQESVerifier(std::shared_ptr<const Signer> signer) {
  if (!signer) {
    return Fail(errors::Errorf("%w: the qualified document-set verifier needs the installation's release key",
                               kErrUnusableConfiguration));
  }
  return std::make_shared<ProductTypeQESVerifier>(std::move(signer));
}

}  // namespace veltrano::release
