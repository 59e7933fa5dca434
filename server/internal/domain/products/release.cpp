/*
 * Builds the byte-exact JSON text that a product type release signs, and uses it both to make
 * releases and to check stored ones. Release has a signer sign that text, AttachQES accepts a
 * signature made elsewhere over the same text, and VerifyRelease rebuilds it from the stored
 * record for the verifier of the signature's kind. All three go through releasePayload, so
 * changing a member's name, order or format within an existing version makes earlier signatures
 * stop matching. The functions return changed copies and store nothing.
 */
#include "server/internal/domain/products/release.h"

#include <openssl/evp.h>

#include "base/json/writer.h"
#include "base/text.h"

namespace veltrano::products {

namespace {

using batchproduction::IntegrityStatus;

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Each byte gives two digits, high half first: 0x3f becomes 3 and then f, so a 32-byte digest
// yields 64 characters.
std::string hex(const unsigned char* data, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Writes one compact object member by member in the order of the calls. Strings are not HTML-escaped:
// the payload's bytes are signed, and < > & stay as they are.
class objectWriter {
 public:
  void open() {
    buf_.push_back('{');
    first_ = true;
  }
  void close() {
    buf_.push_back('}');
    // Back in the enclosing object, whose key was already written, so the next key there needs a
    // comma even if the closed object was empty.
    first_ = false;
  }
  void key(std::string_view k) {
    if (!first_) buf_.push_back(',');
    first_ = false;
    json::AppendQuoted(buf_, k, false);
    buf_.push_back(':');
  }
  void field(std::string_view k, std::string_view v) {
    key(k);
    json::AppendQuoted(buf_, v, false);
  }
  void field(std::string_view k, std::int64_t v) {
    key(k);
    buf_ += std::to_string(v);
  }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
  bool first_ = false;
};

// Writes the normalized profile, not the stored spelling, so two profiles that normalize alike
// give the same signed bytes. The order of the fields is part of those bytes.
void writeProfile(objectWriter& w, const Profile& profile) {
  const Profile p = profile.normalized();
  w.key("profile");
  w.open();
  w.field("kind", batchproduction::String(p.Kind));
  w.field("applikationsart", batchproduction::String(p.ApplicationRoute));
  w.field("thc", p.THC);
  w.field("cbd", p.CBD);
  w.field("waage", p.Scale);
  w.field("korrekturfaktor", p.CorrectionFactor);
  w.close();
}

// Shared by new releases and by verification, which passes the version stored with the signature.
// The checks run tenant first, then version, then name and time; VerifyRelease needs the version's
// own error code to tell an unknown format from a damaged record.
Result<std::string> releasePayload(std::int64_t version, const tenant::ID& pharmacy, std::string_view pharmacist,
                                   time::Time signedAt, const ProductType& pt) {
  const std::string& key = pt.Key.String();
  if (veltrano::Error err = pharmacy.Validate()) return Fail(Error(kCodeTenantUnknown, key).WithCause(err));
  if (version != 1 && version != 2) return Fail(Error(kCodePayloadVersionUnknown, key));
  const std::string name = trimmed(pharmacist);
  if (name.empty() || signedAt.IsZero()) return Fail(Error(kCodePharmacistRequired, key, "pharmacist"));

  objectWriter w;
  w.open();
  w.field("schema", kPayloadSchema);
  w.field("payloadVersion", version);
  w.field("tenant", pharmacy.String());
  w.field("key", key);
  w.field("docNrPlausibilitaet", pt.DocNrPlausibility);
  w.field("docNrHerstellung", pt.DocNrManufacture);
  w.field("docNrPruefung", pt.DocNrInspection);
  w.field("contentHash", ContentHash(pt.Content));
  // Version 1 has no profile member, so a signature of that version says nothing about the
  // profile; adding it there would break those signatures.
  if (version >= 2) writeProfile(w, pt.Profile);
  w.field("signedBy", name);
  // Converted to UTC and cut to milliseconds, so the zone of the stored time does not matter:
  // 14:07:09.1239 in Berlin summer time is written as 12:07:09.123Z.
  w.field("signedAt", signedAt.UTC().FormatRFC3339Milli());
  w.close();
  return w.take();
}

// The checks a release and a qualified signature share; empty when the release may go ahead.
veltrano::Error releasable(const tenant::ID& pharmacy, std::string_view name, time::Time at, const ProductType& pt) {
  const std::string& key = pt.Key.String();
  if (veltrano::Error err = pharmacy.Validate()) return Error(kCodeTenantUnknown, key).WithCause(err);
  // A leftover signature blocks as well, even on a record that is still open, so that a new
  // release cannot replace it.
  if (pt.Released() || pt.Signature) return Error(kCodeAlreadyReleased, key).WithDocNr(pt.DocNrManufacture);
  if (name.empty() || at.IsZero()) return Error(kCodePharmacistRequired, key, "pharmacist");
  if (pt.Content.Empty()) return Error(kCodeContentRequired, key, "documents");
  return {};
}

Integrity verdict(Integrity base, IntegrityStatus status, std::string_view reason) {
  base.Status = status;
  base.Reason = std::string(reason);
  return base;
}

}  // namespace

// The pointer is borrowed from this Verifiers. It is null when the member is unset and also for a
// stored number outside the enumerators.
SignatureVerifier* Verifiers::forKind(SignatureKind k) const {
  switch (k) {
    case SignatureKind::kInternal: return Internal.get();
    case SignatureKind::kQualified: return QES.get();
  }
  return nullptr;
}

// The length prefix keeps neighbouring elements apart: "ab","c" is framed as 2:ab1:c and "a","bc"
// as 1:a2:bc, while plain joining would give abc for both. The length counts bytes, not
// characters.
std::string ContentHash(const Content& content) {
  std::string framed;
  for (const std::string& element : content.fields()) {
    framed += std::to_string(element.size());
    framed.push_back(':');
    framed += element;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 over a memory buffer cannot fail short of memory exhaustion.
  EVP_Digest(framed.data(), framed.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

Result<std::string> ReleasePayload(const tenant::ID& pharmacy, std::string_view pharmacist, time::Time signedAt,
                                   const ProductType& pt) {
  return releasePayload(kPayloadVersionCurrent, pharmacy, pharmacist, signedAt, pt);
}

Result<std::string> ReleasePayloadFor(const tenant::ID& pharmacy, const ProductType& pt, const Signature& sig) {
  return releasePayload(sig.PayloadVersion, pharmacy, sig.SignedBy, sig.SignedAt, pt);
}

Result<ProductType> Release(const tenant::ID& pharmacy, std::string_view pharmacist,
                            const std::shared_ptr<Signer>& signer, time::Time at, const ProductType& pt) {
  const std::string name = trimmed(pharmacist);
  if (veltrano::Error err = releasable(pharmacy, name, at, pt)) return Fail(err);
  const std::string& key = pt.Key.String();
  if (!signer) return Fail(Error(kCodeSignerMissing, key));

  ProductType out = pt;
  out.Status = Status::kReleased;
  out.UpdatedAt = at;
  // The payload leaves out status and update time, so building it from the changed copy gives the
  // same bytes as building it from pt.
  Result<std::string> payload = ReleasePayload(pharmacy, name, at, out);
  if (!payload) return Fail(payload.error());
  Result<SignedRelease> signed_ = signer->SignRelease(*payload);
  if (!signed_) return Fail(Error(kCodeSignatureFailed, key).WithCause(signed_.error()));
  if (signed_->Value.empty()) return Fail(Error(kCodeSignatureFailed, key));
  // Name and time must be the very values in the signed payload, since verification rebuilds it
  // from this struct.
  out.Signature = Signature{
      .Kind = SignatureKind::kInternal,
      .Algorithm = signed_->Algorithm,
      .Value = signed_->Value,
      .SignedBy = name,
      .SignedAt = at,
      .PayloadVersion = kPayloadVersionCurrent,
      .Container = {},
      .Certificate = std::nullopt,
  };
  return out;
}

Result<ProductType> AttachQES(const tenant::ID& pharmacy, std::string_view pharmacist, time::Time at,
                              const ProductType& pt, std::string_view signedPayload, const QESResult& result) {
  const std::string name = trimmed(pharmacist);
  if (veltrano::Error err = releasable(pharmacy, name, at, pt)) return Fail(err);
  const std::string& key = pt.Key.String();
  Result<std::string> expected = ReleasePayload(pharmacy, name, at, pt);
  if (!expected) return Fail(expected.error());
  // The payload is rebuilt from the current record, name and time and compared byte by byte, so a
  // signed field edited after the payload was handed out, or another signer's name, is refused.
  if (*expected != signedPayload) return Fail(Error(kCodeQESPayloadMismatch, key));
  if (text::TrimSpace(result.Value).empty()) return Fail(Error(kCodeQESFailed, key));

  std::string algorithm = trimmed(result.Algorithm);
  if (algorithm.empty()) algorithm = std::string(kQESAlgorithmDefault);
  ProductType out = pt;
  out.Status = Status::kReleased;
  out.UpdatedAt = at;
  out.Signature = Signature{
      .Kind = SignatureKind::kQualified,
      .Algorithm = std::move(algorithm),
      .Value = result.Value,
      .SignedBy = name,
      .SignedAt = at,
      .PayloadVersion = kPayloadVersionCurrent,
      .Container = trimmed(result.Container),
      .Certificate = signatures::Clone(result.Certificate),
  };
  return out;
}

Integrity VerifyRelease(const tenant::ID& pharmacy, const Verifiers& verifiers, const ProductType& pt) {
  Integrity out;
  if (pharmacy.Validate()) return verdict(out, IntegrityStatus::kInvalid, kCodeTenantUnknown);
  // Without a signature an open record is merely unsigned, but a released one is invalid.
  if (!pt.Signature) {
    if (pt.Released()) return verdict(out, IntegrityStatus::kInvalid, kCodeReleaseIntegrityInvalid);
    return out;
  }
  const Signature& sig = *pt.Signature;
  out.Kind = sig.Kind;
  out.SignedBy = trimmed(sig.SignedBy);
  out.SignedAt = sig.SignedAt;
  const bool knownKind = sig.Kind == SignatureKind::kInternal || sig.Kind == SignatureKind::kQualified;
  if (!pt.Released() || !knownKind || out.SignedBy.empty() || sig.SignedAt.IsZero() || sig.Value.empty()) {
    return verdict(out, IntegrityStatus::kInvalid, kCodeReleaseIntegrityInvalid);
  }
  Result<std::string> payload = ReleasePayloadFor(pharmacy, pt, sig);
  if (!payload) {
    // An unknown version means the signed text cannot be rebuilt, which does not prove a change to
    // the record, hence unverifiable and not invalid.
    if (CodeOf(payload.error()) == kCodePayloadVersionUnknown) {
      return verdict(out, IntegrityStatus::kUnverifiable, kCodeReleaseUnverifiable);
    }
    return verdict(out, IntegrityStatus::kInvalid, kCodeReleaseIntegrityInvalid);
  }
  SignatureVerifier* verifier = verifiers.forKind(sig.Kind);
  if (!verifier) return verdict(out, IntegrityStatus::kUnverifiable, kCodeReleaseUnverifiable);
  Result<bool> ok = verifier->Verify(*payload, sig);
  if (!ok) return verdict(out, IntegrityStatus::kUnverifiable, kCodeReleaseUnverifiable);
  if (*ok) return verdict(out, IntegrityStatus::kVerified, "");
  // Only a refused internal signature reaches this lookup: one made with a different key fails the
  // verifier, yet an attestation for the same pharmacy, payload and value can still vouch for it.
  // A refused qualified signature stays invalid, and a verifier error has already returned.
  if (sig.Kind == SignatureKind::kInternal && verifiers.Restored) {
    if (std::optional<time::Time> at = verifiers.Restored->RestoredRelease(pharmacy, *payload, sig.Value)) {
      out.RestoredFrom = *at;
      return verdict(out, IntegrityStatus::kVerified, "");
    }
  }
  return verdict(out, IntegrityStatus::kInvalid, kCodeReleaseIntegrityInvalid);
}

}  // namespace veltrano::products
