/*
 * Releases a production batch by signing a JSON text formed from it, and later judges a stored
 * release by forming that text again. The three ways to release share the same path: check the
 * request, start a signature, build the payload, obtain or compare the signature value, and only
 * then write to the batch, so a refusal leaves the batch as it was. ReleasePayload is the common
 * ground of signing and verifying; a change to its output makes existing signatures fail.
 */
#include "server/internal/domain/batchproduction/releaser.h"

#include <cstdint>

#include "base/json/writer.h"
#include "base/text.h"

namespace veltrano::batchproduction {

namespace {

// Builds a refusal with its code, the batch number where one is known, and the underlying error as
// cause.
veltrano::Error refuse(std::string_view code, const Nr& nr = Nr(), veltrano::Error cause = {}) {
  Error e(code);
  e.Nr = nr;
  e.Cause = std::move(cause);
  return e;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Writes one compact object member by member in the order of the calls.
class Members {
 public:
  // Opens the object at once, and the destructor closes it. The scope of a Members is therefore
  // the extent of its JSON object, and an inner one has to end before the outer one writes its
  // next member.
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Members() { out_.push_back('}'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Returns the output right after the colon, so the caller must append exactly one value, which
  // may be a nested Members.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::AppendQuoted(out_, key, true);
    out_.push_back(':');
    return out_;
  }
  void String(std::string_view key, std::string_view v) { json::AppendQuoted(Key(key), v, true); }
  void Int(std::string_view key, std::int64_t v) { Key(key) += std::to_string(v); }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }
  void Null(std::string_view key) { Key(key) += "null"; }
  void Word(std::string_view key, std::string_view word) {
    // An enum value without a word arrives here as an empty view and becomes null, not an empty
    // string.
    if (word.empty()) return Null(key);
    String(key, word);
  }
  // UTC with three truncated fraction digits; a zero moment is null.
  void Moment(std::string_view key, time::Time t) {
    if (t.IsZero()) return Null(key);
    String(key, t.UTC().FormatRFC3339Milli());
  }

 private:
  std::string& out_;
  bool first_ = true;
};

std::string_view kindWord(Kind k) {
  switch (k) {
    case Kind::kFlower: return "Blüte";
    case Kind::kExtract: return "Extrakt";
  }
  return {};
}

std::string_view routeWord(Route r) {
  switch (r) {
    case Route::kInhalation: return "inhalativ";
    case Route::kPeroral: return "peroral";
    case Route::kNone: break;
  }
  return {};
}

// Either sign is enough, so a drawn kind without a drawing and a drawing on another kind both
// reach the strict checks in ReleasePayload and are refused there.
bool drawnOrCarriesDrawing(const Signature& s) { return s.Kind == SignatureKind::kDrawn || s.Drawing.has_value(); }

// Member names, their order and the number formats are all part of what gets signed. Status,
// SoldCount and UpdatedAt are left out, so releasing the batch and selling from it later do not
// disturb the signature, while editing the notes or the storage location does.
void writeBatch(std::string& out, const Batch& b) {
  Members m(out);
  const Product& p = b.Product;
  m.String("defekturNr", b.Nr.String());
  m.String("charge", b.Charge.String());
  m.String("productName", p.Name);
  m.String("productKey", p.Key);
  m.String("productId", p.ID);
  m.String("pzn", p.PZN);
  m.String("category", p.Category);
  m.Word("kind", kindWord(p.Kind));
  m.String("korrekturfaktor", b.CorrectionFactor);
  m.Word("applikationsart", routeWord(b.ApplicationRoute));
  m.String("wirkstoffgehaltSoll", b.TargetContent);
  m.String("genetik", p.Genetics);
  m.String("produzent", p.Producer);
  m.String("thc", p.THC);
  m.String("cbd", p.CBD);
  m.Bool("irradiated", p.Irradiated);
  m.Int("fillWeightMg", b.FillWeight.Count());
  m.Int("packageCount", b.PackageCount);
  m.Int("totalWeightMg", b.TotalWeight.Count());
  m.Moment("herstelldatum", b.ProducedAt);
  m.Moment("verwendbarBis", b.UsableUntil);
  m.String("operator", b.Operator);
  m.String("pruefung", b.Inspection);
  m.String("lagerort", b.StorageLocation);
  m.String("notes", b.Notes);
  if (!b.ProductTypeRef) {
    m.Null("produkttypRef");
  } else {
    const ProductTypeRef& r = *b.ProductTypeRef;
    // Lives only in this branch, so its closing brace is written before createdAt follows.
    Members ref(m.Key("produkttypRef"));
    ref.String("key", r.Key);
    ref.String("docNrPlausibilitaet", r.DocNrPlausibility);
    ref.String("docNrHerstellung", r.DocNrManufacture);
    ref.String("docNrPruefung", r.DocNrInspection);
    ref.String("freigegebenVon", r.ReleasedBy);
    ref.Moment("freigegebenAm", r.ReleasedAt);
  }
  m.Moment("createdAt", b.CreatedAt);
}

void writeApproval(std::string& out, const Signature& s, bool drawn) {
  Members m(out);
  // A fixed word and not the batch's status, because the payload is formed while the batch is
  // still unreleased and must read the same afterwards.
  m.String("status", "freigegeben");
  m.String("signedBy", text::TrimSpace(s.SignedBy));
  m.Moment("signedAt", s.SignedAt);
  if (!s.Account) {
    // Written as null and not left out, so an account added later would change the payload.
    m.Null("account");
  } else {
    const Account& a = *s.Account;
    Members acc(m.Key("account"));
    acc.String("id", a.ID);
    acc.String("username", a.Username);
    acc.String("role", String(a.Role));
    acc.String("source", String(a.Source));
    acc.String("tenant", a.Tenant);
  }
  // The two extra members appear in drawn releases only. The drawing is dereferenced without a
  // test here, because ReleasePayload has validated it first.
  if (drawn) {
    m.String("method", "drawn");
    Members d(m.Key("drawing"));
    d.String("image", s.Drawing->Image);
  }
}

// A version 2 signature before its value exists.
Signature started(SignatureKind kind, std::string signer, time::Time at, const std::optional<Account>& account) {
  Signature sig;
  sig.Kind = kind;
  sig.PayloadVersion = kPayloadVersionSigned;
  sig.SignedBy = std::move(signer);
  sig.SignedAt = at;
  sig.Account = Clone(account);
  return sig;
}

// The one place that changes the batch. UpdatedAt is read before the signature is moved away.
void release(Batch* b, Signature sig) {
  b->UpdatedAt = sig.SignedAt;
  b->Signature = std::move(sig);
  b->Status = Status::kReleased;
}

void takeCard(Signature& sig, const QESResult& r) {
  sig.Value = r.Value;
  sig.Algorithm = r.Algorithm.empty() ? std::string(kAlgorithmCardDefault) : r.Algorithm;
  sig.Container = r.Container;
  sig.Certificate = signatures::Clone(r.Certificate);
}

// Works on a copy of the verdict so far, so kind, signer and moment already filled in are kept.
Integrity verdict(Integrity in, IntegrityStatus status, std::string_view reason) {
  in.Status = status;
  in.Reason = std::string(reason);
  return in;
}

}  // namespace

veltrano::Error Account::ValidFor(const tenant::ID& pharmacy) const {
  // ID and username are tested for blankness only: a username with outer blanks passes and goes
  // into the payload with them.
  const bool ok = !text::TrimSpace(ID).empty() && !text::TrimSpace(Username).empty() && Licensed(Role) &&
                  (Source == AccountSource::kPlatform || Source == AccountSource::kSettings) &&
                  Tenant == pharmacy.String();
  if (!ok) return refuse(kCodeReleaseAccountInvalid);
  return {};
}

Result<std::string> ReleasePayload(const tenant::ID& pharmacy, const Batch& batch, const Signature& signature) {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(refuse(kCodeTenantUnknown, batch.Nr, err));
  if (text::TrimSpace(signature.SignedBy).empty() || signature.SignedAt.IsZero()) {
    return Fail(refuse(kCodePharmacistRequired, batch.Nr));
  }
  // Anything that is not drawn is written as version 2, whatever the signature itself states;
  // VerifyRelease compares the stored version on its own.
  int version = kPayloadVersionSigned;
  const bool drawn = drawnOrCarriesDrawing(signature);
  if (drawn) {
    // An Error counts as true when it holds a failure, so both validation calls here read as "is
    // not valid". A drawn release needs a valid account, which is optional for the other kinds.
    if (signature.Kind != SignatureKind::kDrawn || signature.PayloadVersion != kPayloadVersionDrawn ||
        signatures::Validate(signature.Drawing) || !signature.Account || signature.Account->ValidFor(pharmacy)) {
      return Fail(refuse(kCodeReleaseIntegrityInvalid, batch.Nr));
    }
    version = kPayloadVersionDrawn;
  }
  std::string out;
  {
    // The inner block ends this object before the return, because its destructor writes the last
    // brace into out.
    Members top(out);
    top.String("schema", kReleaseSchema);
    top.Int("payloadVersion", version);
    top.String("tenant", pharmacy.String());
    writeBatch(top.Key("batch"), batch);
    writeApproval(top.Key("approval"), signature, drawn);
  }
  return out;
}

// The checks shared by all three ways to release. The null test comes first because the later
// refusals read the batch number; on success the result is the current moment.
Result<time::Time> Releaser::check(const tenant::ID& pharmacy, const Batch* b, const ReleaseRequest& req) const {
  if (!b || b->Nr.IsZero()) return Fail(refuse(kCodeNotFound));
  if (veltrano::Error err = pharmacy.Validate()) return Fail(refuse(kCodeTenantUnknown, b->Nr, err));
  if (text::TrimSpace(req.Pharmacist).empty()) return Fail(refuse(kCodePharmacistRequired, b->Nr));
  if (b->Signature) return Fail(refuse(kCodeAlreadyReleased, b->Nr));
  // Reached only without a signature: a batch marked as released but unsigned is inconsistent and
  // must not be signed over, which is a different refusal from a batch released before.
  if (b->Status == Status::kReleased) return Fail(refuse(kCodeReleaseIntegrityInvalid, b->Nr));
  if (req.Account && req.Account->ValidFor(pharmacy)) return Fail(refuse(kCodeReleaseAccountInvalid, b->Nr));
  // A release moment from anywhere but the injected clock would be a wiring fault.
  if (!clock_) return Fail(errors::New("defektur: releaser requires a clock"));
  return clock_->Now();
}

veltrano::Error Releaser::Release(const tenant::ID& pharmacy, Batch* b, const ReleaseRequest& req) const {
  Result<time::Time> now = check(pharmacy, b, req);
  if (!now) return now.error();
  // Asked after check, so faults of the batch or the request are reported ahead of a missing
  // signer.
  if (!internal_) return refuse(kCodeReleaseSignerMissing, b->Nr);

  Signature sig = started(SignatureKind::kInternalRelease, trimmed(req.Pharmacist), *now, req.Account);
  const bool drawn = req.Drawing.has_value();
  if (drawn) {
    if (!req.Account || req.Drawing->ValidateCanonical()) return refuse(kCodeReleaseIntegrityInvalid, b->Nr);
    // Kind, version and drawing have to be in place before the payload is formed, because
    // ReleasePayload tests all three and writes version 3 from them.
    sig.Kind = SignatureKind::kDrawn;
    sig.PayloadVersion = kPayloadVersionDrawn;
    sig.Drawing = signatures::Clone(req.Drawing);
  }
  Result<std::string> payload = ReleasePayload(pharmacy, *b, sig);
  if (!payload) return payload.error();

  Result<InternalSignature> signed_ = internal_->SignRelease(*payload);
  if (!signed_) return refuse(kCodeReleaseSignerMissing, b->Nr, signed_.error());
  // VerifyRelease rejects a blank value and a drawn release under another algorithm, so storing
  // either would leave a released batch that can never be used.
  if (text::TrimSpace(signed_->Value).empty() || (drawn && signed_->Algorithm != kAlgorithmDrawn)) {
    return refuse(kCodeReleaseSignerMissing, b->Nr);
  }
  sig.Value = signed_->Value;
  sig.Algorithm = signed_->Algorithm;
  release(b, std::move(sig));
  return {};
}

veltrano::Error Releaser::ReleaseWithQES(const Context& ctx, const tenant::ID& pharmacy, Batch* b,
                                         const ReleaseRequest& req) const {
  // The batch pointer has not been tested yet, so this refusal carries no number.
  if (req.Drawing) return refuse(kCodeReleaseIntegrityInvalid);
  Result<time::Time> now = check(pharmacy, b, req);
  if (!now) return now.error();
  // A null qes_ gives a null result as well, so a missing card service and one that cannot name
  // its holder end in the same refusal.
  auto* identifier = dynamic_cast<QESIdentifier*>(qes_.get());
  if (!identifier) return refuse(kCodeQESUnavailable, b->Nr);

  // The holder is read before signing because the name is part of the payload. It replaces the
  // requested pharmacist, who only has to be non-blank.
  Result<std::string> holder = identifier->SignerName(ctx);
  if (!holder) return refuse(kCodeQESFailed, b->Nr, holder.error());
  const std::string name = trimmed(*holder);
  if (name.empty()) return refuse(kCodeQESFailed, b->Nr);

  Signature sig = started(SignatureKind::kQESHBA, name, *now, req.Account);
  Result<std::string> payload = ReleasePayload(pharmacy, *b, sig);
  if (!payload) return payload.error();

  Result<QESResult> answer = qes_->SignRelease(ctx, *payload);
  if (!answer) return refuse(kCodeQESFailed, b->Nr, answer.error());
  const std::string reported = trimmed(answer->SignerName);
  // The answer may leave the name out, but a different one means that another card signed a
  // payload naming the first holder.
  if (text::TrimSpace(answer->Value).empty() || (!reported.empty() && reported != name)) {
    return refuse(kCodeQESFailed, b->Nr);
  }
  takeCard(sig, *answer);
  release(b, std::move(sig));
  return {};
}

veltrano::Error Releaser::AttachQES(const tenant::ID& pharmacy, Batch* b, const ReleaseRequest& req,
                                    const QESAttachment& attachment) const {
  if (req.Drawing) return refuse(kCodeReleaseIntegrityInvalid);
  Result<time::Time> now = check(pharmacy, b, req);
  if (!now) return now.error();
  // The moment must come from the attachment, since the signature was made over a payload that
  // contains it.
  if (attachment.SignedAt.IsZero()) return refuse(kCodePharmacistRequired, b->Nr);

  // The moment returned by check is not used here: with the current time the payload could not
  // equal the one already signed.
  Signature sig = started(SignatureKind::kQESHBA, trimmed(req.Pharmacist), attachment.SignedAt, req.Account);
  Result<std::string> payload = ReleasePayload(pharmacy, *b, sig);
  if (!payload) return payload.error();
  // Compared byte for byte, so any change to a signed field of the batch, to the signer or to the
  // account since the signing refuses the attachment.
  if (*payload != attachment.Payload || text::TrimSpace(attachment.Result.Value).empty()) {
    return refuse(kCodeQESFailed, b->Nr);
  }
  takeCard(sig, attachment.Result);
  release(b, std::move(sig));
  return {};
}

// Tests the stored fields first, then forms the payload from the batch as it is now and asks the
// verifier for its kind. Invalid means the release contradicts itself or its signature;
// unverifiable means no answer could be had. Neither allows use.
Integrity VerifyRelease(const tenant::ID& pharmacy, const Verifiers& verifiers, const Batch& batch) {
  Integrity in;
  if (pharmacy.Validate()) return verdict(in, IntegrityStatus::kInvalid, kCodeTenantUnknown);
  if (!batch.Signature) {
    // Without a signature, a batch is merely unsigned as long as it does not claim to be released.
    if (batch.Status == Status::kReleased) return verdict(in, IntegrityStatus::kInvalid, kCodeReleaseIntegrityInvalid);
    return in;
  }
  const Signature& s = *batch.Signature;
  // Filled in before the remaining tests, so that a refused release still shows who signed it and
  // when.
  in.Kind = s.Kind;
  in.SignedBy = trimmed(s.SignedBy);
  in.SignedAt = s.SignedAt;
  const auto invalid = [&in] { return verdict(in, IntegrityStatus::kInvalid, kCodeReleaseIntegrityInvalid); };
  const auto unverifiable = [&in] { return verdict(in, IntegrityStatus::kUnverifiable, kCodeReleaseUnverifiable); };

  if (batch.Status != Status::kReleased) return invalid();
  const bool drawn = s.Kind == SignatureKind::kDrawn;
  // A stored kind can be any number, and one outside the three known kinds would otherwise be sent
  // to the internal verifier.
  if (s.Kind != SignatureKind::kInternalRelease && s.Kind != SignatureKind::kQESHBA && !drawn) return invalid();
  if (drawn && (s.Algorithm != kAlgorithmDrawn || s.Container != signatures::Container::kUnknown || s.Certificate)) {
    return invalid();
  }
  // The version follows from the kind: a drawn release stored with version 2 is invalid, and so is
  // an internal one with version 3.
  const int version = drawn ? kPayloadVersionDrawn : kPayloadVersionSigned;
  if (in.SignedBy.empty() || s.SignedAt.IsZero() || text::TrimSpace(s.Value).empty() || s.PayloadVersion != version) {
    return invalid();
  }
  // An absent account is accepted, but one that is present has to belong to this pharmacy; it gets
  // its own code so the cause can be told apart.
  if (s.Account && s.Account->ValidFor(pharmacy)) {
    return verdict(in, IntegrityStatus::kInvalid, kCodeReleaseAccountInvalid);
  }
  Result<std::string> payload = ReleasePayload(pharmacy, batch, s);
  if (!payload) return invalid();

  const std::shared_ptr<SignatureVerifier>& verifier =
      s.Kind == SignatureKind::kQESHBA ? verifiers.QES : verifiers.Internal;
  if (!verifier) return unverifiable();
  Result<bool> ok = verifier->Verify(*payload, s);
  // A verifier that fails has said nothing about the signature, so the release is not called
  // invalid. Only a clear no goes on to the restored attestation.
  if (!ok) return unverifiable();
  if (*ok) {
    in.Status = IntegrityStatus::kVerified;
    return in;
  }
  // A restored installation no longer holds the key its own signatures were made with; a card signature
  // never depends on it.
  if (s.Kind != SignatureKind::kQESHBA && verifiers.Restored) {
    // The attestation is asked about this exact payload and value, so it cannot vouch for a batch
    // that was changed afterwards.
    if (std::optional<time::Time> at = verifiers.Restored->RestoredRelease(pharmacy, *payload, s.Value)) {
      in.Status = IntegrityStatus::kVerified;
      in.RestoredFrom = *at;
      return in;
    }
  }
  return invalid();
}

}  // namespace veltrano::batchproduction
