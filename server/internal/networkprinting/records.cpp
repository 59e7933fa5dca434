// The wire and stored records of local printing, their digests and bounds.
#include <cmath>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/networkprinting/internal.h"

namespace veltrano::networkprinting {
namespace {

// These limits count bytes and are inclusive, because textBound refuses only what is longer: a
// code of 128 bytes passes and one of 129 fails.
constexpr std::size_t kMaxCodeBytes = 128;
constexpr std::size_t kMaxMessageBytes = 4096;
constexpr std::size_t kMaxReasonBytes = 256;
constexpr std::size_t kMaxMediaTextBytes = 1024;
// The largest paper side Validate takes, itself included: 100000 passes and 100000.5 does not.
constexpr double kMaxMillimetres = 100000;

// The SHA-256 of data; the digest buffer is wiped with the caller's data.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length check backs DocumentID, which cuts 16 bytes from the raw digest returned here.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    Panicf("networkprinting: no SHA-256");
  }
  std::string out(reinterpret_cast<const char*>(md), n);
  secret::Wipe(md, sizeof md);
  return out;
}

// Zero is allowed; negative values, NaN and both infinities are refused.
bool millimetres(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxMillimetres; }

// Empty names pass, since textBound sets no lower limit.
bool media(const std::string& printer, const std::string& medium) {
  return textBound(printer, kMaxMediaTextBytes) && textBound(medium, kMaxMediaTextBytes);
}

// The comparison is exact, so an empty state or one in another letter case makes intentFrom refuse
// the stored intent.
bool knownState(std::string_view s) { return s == kAnswerBegun || s == kAnswerCompleted || s == kAnswerCancelled; }

}  // namespace

void Actor::JsonFields(json::Fields<Actor>& f) {
  f.Field("tenant", &Actor::Tenant);
  f.Field("deviceId", &Actor::DeviceID);
  f.Field("workstation", &Actor::Workstation);
  f.Field("userId", &Actor::UserID);
  f.Field("generation", &Actor::Generation);
}

// UserID is deliberately not compared: two users at the same workstation and generation match,
// while a new generation does not.
bool Actor::SameWorkstation(const Actor& other) const {
  return Tenant == other.Tenant && DeviceID == other.DeviceID && Workstation == other.Workstation &&
         Generation == other.Generation;
}

void Result::JsonFields(json::Fields<Result>& f) {
  f.Field("state", &Result::State);
  f.Field("code", &Result::Code, json::kOmitEmpty);
  f.Field("message", &Result::Message, json::kOmitEmpty);
  f.Field("reason", &Result::Reason, json::kOmitEmpty);
  f.Field("paperMismatch", &Result::PaperMismatch, json::kOmitEmpty);
  f.Field("mediaSelection", &Result::MediaSelection, json::kOmitEmpty);
}

// Checks the text bounds first, then which code and message each state may carry, then the details
// of a failure. A state that matches no branch leaves accepted false and is refused.
Error Result::Validate() const {
  if (!textBound(Code, kMaxCodeBytes) || !textBound(Message, kMaxMessageBytes) || !textBound(Reason, kMaxReasonBytes)) {
    return errInvalidBoundedRequest;
  }
  bool accepted = false;
  if (State == kResultPrinted || State == kResultSimulated || State == kResultDeduplicated) {
    // A success carries no code and no message, so "printed" with the message "done" is refused.
    accepted = Code.empty() && Message.empty();
  } else if (State == kResultPending) {
    // Only the code is fixed here; the message is free within its byte limit, as it is for the
    // uncertain state.
    accepted = Code == printing::kCodePending;
  } else if (State == kResultUncertain) {
    accepted = Code == printing::kCodeAgentUnreachable;
  } else if (State == kResultFailed) {
    accepted = !Code.empty();
  }
  if (!accepted) return errInvalidBoundedRequest;
  // Reason, paper mismatch and media selection belong to failures only, so the checks below can
  // matter only for a failed result.
  if (State != kResultFailed && (!Reason.empty() || PaperMismatch || MediaSelection)) return errInvalidBoundedRequest;
  if (PaperMismatch) {
    const printing::PaperMismatch& p = *PaperMismatch;
    if (!media(p.Printer, p.Media) || !millimetres(p.ExpectedWidthMM) || !millimetres(p.ExpectedHeightMM) ||
        !millimetres(p.ActualWidthMM) || !millimetres(p.ActualHeightMM)) {
      return errInvalidBoundedRequest;
    }
  }
  if (MediaSelection && !media(MediaSelection->Printer, MediaSelection->Media)) return errInvalidBoundedRequest;
  return Error();
}

// DigestBegin hashes this encoding, so renaming or reordering a member, or changing what is
// omitted, changes the digest, and intentFrom then refuses intents stored earlier. An index of 0
// and an absent result leave no trace in the text.
void Call::JsonFields(json::Fields<Call>& f) {
  f.Field("reprintPrinter", &Call::ReprintPrinter, json::kOmitEmpty);
  f.Field("action", &Call::Action);
  f.Field("id", &Call::ID);
  f.Field("index", &Call::Index, json::kOmitEmpty);
  f.Field("kind", &Call::Kind, json::kOmitEmpty);
  f.Field("request", &Call::Request, json::kOmitEmpty);
  f.Field("batch", &Call::Batch, json::kOmitEmpty);
  f.Field("reprintId", &Call::ReprintID, json::kOmitEmpty);
  f.Field("product", &Call::Product, json::kOmitEmpty);
  f.Field("profile", &Call::Profile);
  f.Field("result", &Call::Result, json::kOmitEmpty);
}

// Index and total are written even when zero, so the first document, index 0, stays explicit.
void Answer::JsonFields(json::Fields<Answer>& f) {
  f.Field("id", &Answer::ID);
  f.Field("actor", &Answer::Actor);
  f.Field("state", &Answer::State);
  f.Field("index", &Answer::Index);
  f.Field("total", &Answer::Total);
  f.Field("plans", &Answer::Plans, json::kOmitEmpty);
  f.Field("documentId", &Answer::DocumentID, json::kOmitEmpty);
  f.Field("requestDigest", &Answer::RequestDigest);
  f.Field("documentDigest", &Answer::DocumentDigest, json::kOmitEmpty);
  f.Field("prepared", &Answer::Prepared, json::kOmitEmpty);
  f.Field("receipt", &Answer::Receipt, json::kOmitEmpty);
  f.Field("result", &Answer::Result, json::kOmitEmpty);
}

void intent::JsonFields(json::Fields<intent>& f) {
  f.Field("version", &intent::version);
  f.Field("actor", &intent::actor);
  f.Field("call", &intent::call);
  f.Field("digest", &intent::digest);
  f.Field("profile", &intent::profile);
  f.Field("plans", &intent::plans);
  f.Field("state", &intent::state);
  f.Field("at", &intent::at);
}

void documentRecord::JsonFields(json::Fields<documentRecord>& f) {
  f.Field("version", &documentRecord::version);
  f.Field("actor", &documentRecord::actor);
  f.Field("id", &documentRecord::id);
  f.Field("index", &documentRecord::index);
  f.Field("requestDigest", &documentRecord::requestDigest);
  f.Field("documentDigest", &documentRecord::documentDigest);
  f.Field("facts", &documentRecord::facts);
  f.Field("result", &documentRecord::result, json::kOmitEmpty);
}

std::string intentRef(std::string_view callID) { return std::string(kIntentRefPrefix) + std::string(callID); }

// The index is written in decimal after a colon, so index 12 ends the reference in ":12".
std::string documentRef(std::string_view callID, std::int64_t index) {
  return std::string(kDocumentRefPrefix) + std::string(callID) + ":" + std::to_string(index);
}

// The limit applies to bytes, not characters, and is tested before the text is scanned. Control
// characters below 0x20 and DEL are refused, tabs and line breaks among them; the empty string
// passes.
bool textBound(std::string_view s, std::size_t limit) {
  if (s.size() > limit || !text::ValidUTF8(s)) return false;
  for (char c : s) {
    // Multi-byte sequences never hold bytes below 0x80, so a byte test finds every such code point.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool validProduct(const json::RawMessage& raw) {
  if (raw.text.size() > kMaxProductBytes) return false;
  auto parsed = json::Parse(raw.text);
  // Exactly two members, with both names found below, leaves no room for an extra or repeated one.
  if (!parsed || !parsed->IsObject() || parsed->Members().size() != 2) return false;
  const json::Value* key = parsed->Find("key");
  const json::Value* document = parsed->Find("document");
  if (key == nullptr || document == nullptr || !key->IsString() || !document->IsString()) return false;
  return !key->Text().empty() && textBound(key->Text(), kMaxProductKeyBytes) && !document->Text().empty() &&
         textBound(document->Text(), kMaxProductDocumentBytes);
}

// Identifies what a call asks for, whichever step it is at: action, index and result are reset on
// a copy, so the begin call and a later complete call with index 7 share one digest.
veltrano::Result<std::string> DigestBegin(const Call& call) {
  Call begin = call;
  begin.Action = std::string(kActionBegin);
  begin.Index = 0;
  begin.Result.reset();
  auto encoded = json::Marshal(begin);
  if (!encoded) return Fail(errInvalidBoundedRequest);
  secret::WipeOnExit wipe(*encoded);
  if (encoded->size() > kMaxCallBytes) return Fail(errInvalidBoundedRequest);
  // The digest is computed before the wipe clears the encoded text at the end of the scope.
  return sha256Hex(*encoded);
}

std::string sha256Hex(std::string_view data) { return codec::HexEncode(sha256(data)); }

// Copies member by member and leaves out the document's bytes. A member added to PreparedDocument
// is lost here until it is copied too.
printing::PreparedDocument factsWithoutBytes(const printing::PreparedDocument& facts) {
  printing::PreparedDocument out;
  out.Request = facts.Request;
  out.Plan = facts.Plan;
  out.Document.Name = facts.Document.Name;
  out.Document.Format = facts.Document.Format;
  out.Simulated = facts.Simulated;
  return out;
}

// The same call and index give the same ID every time: "<callID>:12" is hashed and the first 16
// bytes become 32 hex digits.
std::string DocumentID(std::string_view callID, std::int64_t index) {
  const std::string sum = sha256(std::string(callID) + ":" + std::to_string(index));
  return codec::HexEncode(std::string_view(sum).substr(0, 16));
}

// Copies by encoding and strictly decoding, so the copy holds only what the encoding carries; a
// request's Station, for one, comes back zero.
veltrano::Result<Call> cloneCall(const Call& call) {
  auto encoded = json::Marshal(call);
  if (!encoded) return Fail(errInvalidBoundedRequest);
  secret::WipeOnExit wipe(*encoded);
  if (encoded->size() > kMaxCallBytes) return Fail(errInvalidBoundedRequest);
  Call copy;
  if (Error err = decodeWithin(*encoded, copy, kMaxCloneDecodeBytes)) return Fail(err);
  return copy;
}

veltrano::Result<intent> readIntentIn(const Context& ctx, store::Store& store, const tenant::ID& tenant,
                                      std::string_view callID) {
  auto entry = store.Journal().LatestByRef(ctx, tenant, intentRef(callID));
  if (!entry) {
    // Only a missing entry becomes errPreparationNotFound; other journal errors pass through
    // unchanged, so callers can tell them apart.
    if (errors::Is(entry.error(), store::kErrNotFound)) return Fail(errPreparationNotFound);
    return Fail(entry.error());
  }
  return intentFrom(entry->Payload, tenant, callID);
}

// Decodes a stored intent and returns it only if it agrees with the tenant and call asked for and
// with its own digest.
veltrano::Result<intent> intentFrom(std::string_view payload, const tenant::ID& tenant, std::string_view callID) {
  intent in;
  if (Error err = decodeWithin(payload, in, kMaxIntentBytes)) return Fail(err);
  if (in.version != 1 || in.call.ID != callID || in.actor.Tenant != tenant.String()) {
    return Fail(errInvalidBoundedRequest);
  }
  if (in.plans.empty() || static_cast<std::int64_t>(in.plans.size()) > kMaxDocuments || !knownState(in.state)) {
    return Fail(errInvalidBoundedRequest);
  }
  // Recomputes the digest from the decoded call, so a call that no longer encodes to the same
  // bytes is refused.
  auto digest = DigestBegin(in.call);
  if (!digest || *digest != in.digest) return Fail(errInvalidBoundedRequest);
  auto station = stations::ParseStationID(in.actor.Workstation);
  if (!station || !stations::AcceptPrintProfile(*station, in.profile)) return Fail(errInvalidBoundedRequest);
  // Station is encoded as an empty object, so it is restored here from the actor's workstation.
  if (in.call.Request) in.call.Request->Station = *station;
  if (in.call.Batch) in.call.Batch->Station = *station;
  for (const printing::Plan& p : in.plans) {
    if (p.Doc.String().empty() || p.Copies < 1 || p.Copies > kMaxPlanCopies) return Fail(errInvalidBoundedRequest);
  }
  return in;
}

repository::printing::PrintAttemptKey attemptKey(std::string_view id, const Actor& actor) {
  return repository::printing::PrintAttemptKey{std::string(id), actor.DeviceID, actor.Workstation, actor.UserID,
                                               actor.Generation};
}

// Keyed by the document's ID and not the call's, so each index of a call gets a receipt key of its
// own.
repository::printing::PrintAttemptKey receiptKey(std::int64_t index, const intent& in) {
  return attemptKey(DocumentID(in.call.ID, index), in.actor);
}

}  // namespace veltrano::networkprinting
