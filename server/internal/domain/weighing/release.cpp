/*
 * Puts releases, that is signatures, on filed weighing records. Release has the configured signer
 * sign at once, while QESPayload hands out bytes to be signed elsewhere and AttachQES takes the
 * signature back. All three first pass releasable, which loads the latest record and refuses what
 * may not be signed, and both filing paths end in file, which validates the release and appends
 * the record as a new revision. ReleaseFactsOf gives signer and payload the same view of a record.
 */
#include "base/text.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing {

namespace {

// Names no order, since a Release does not know its own; file adds the number.
Error unusable() { return Error(kCodeReleaseUnusable); }

Error atOrder(std::string_view code, const std::string& number) {
  Error e(code);
  e.Order = number;
  return e;
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Clones the value so that the result shares nothing with its source; null stays null.
template <typename T>
std::shared_ptr<const T> copyOf(const std::shared_ptr<const T>& p) {
  return p ? std::make_shared<const T>(p->Clone()) : nullptr;
}

}  // namespace

// Returns an empty error for a valid release. Drawing, account and payload version belong to drawn
// releases and are refused on the other kinds.
veltrano::Error Release::Validate() const {
  if (Kind == ReleaseKind::kDrawn) {
    // The null checks must stay in front of the calls they guard. Drawing->Validate() yields an
    // error, so a true value means a bad drawing.
    if (PayloadVersion != kDrawnProtocolPayloadVersion || !Drawing || Drawing->Validate() || !Account ||
        Container != signatures::Container::kUnknown || Certificate || Algorithm != kDrawnReleaseAlgorithm) {
      return unusable();
    }
    // The account is checked against the tenant it names itself; whether that is the pharmacy of
    // the record is checked in Service::Release.
    auto pharmacy = tenant::Parse(Account->Tenant);
    if (!pharmacy || Account->ValidFor(*pharmacy)) return unusable();
  } else if (Drawing || Account || PayloadVersion != 0) {
    return unusable();
  }
  if (Kind != ReleaseKind::kInternal && Kind != ReleaseKind::kQESHBA && Kind != ReleaseKind::kDrawn) return unusable();
  if (blank(Algorithm) || blank(Value) || blank(SignedBy) || SignedAt.IsZero()) return unusable();
  if (Kind == ReleaseKind::kQESHBA && Container == signatures::Container::kUnknown) return unusable();
  return {};
}

// The result no longer passes Validate, as its Value is blank, so it cannot be filed again.
Release Release::listed() const {
  weighing::Release r = *this;
  r.Drawing.reset();
  r.Certificate.reset();
  r.Value.clear();
  return r;
}

ReleaseFacts ReleaseFactsOf(std::string_view signedBy, time::Time at, const Record& record) {
  ReleaseFacts f;
  f.Account = copyOf(record.Release.Account);
  f.Drawing = copyOf(record.Release.Drawing);
  f.Order = record.Order.String();
  f.MeasuredMilligrams = record.Measured.Milligrams();
  f.ExpectedMilligrams = record.Comparison.Target.Milligrams();
  for (const auto& item : record.Items) {
    if (!item.BatchNumber.empty()) {
      f.BatchNumber = item.BatchNumber;
      break;
    }
  }
  f.RecordedAt = record.RecordedAt;
  f.SignedBy = std::string(signedBy);
  f.SignedAt = at;
  f.Unweighed = !record.HasWeight();
  return f;
}

// Tests tenant, order number and signer before reading the journal. The signer comes back in its
// parsed form, which the callers must use so that payload and release carry the same name.
Result<Service::Releasable> Service::releasable(const Context& ctx, const tenant::ID& t, const OrderNumber& number,
                                                std::string_view signedBy) const {
  if (auto err = requireTenant(t)) return Fail(err);
  if (number.IsZero()) return Fail(Error(kCodeMalformed));
  auto signer = ParseOperator(signedBy);
  if (!signer) return Fail(detail::withOrder(signer.error(), number));
  auto latest = deps_.Protocols->Latest(ctx, t, number);
  if (!latest) {
    if (errors::Is(latest.error(), kErrNoProtocolRecord)) return Fail(atOrder(kCodeNotRecorded, number.String()));
    return Fail(latest.error());
  }
  if (!latest->Release.IsZero()) {
    Error e = atOrder(kCodeAlreadyReleased, number.String());
    // For this code RecordedAt holds the moment of the existing signature, not that of the
    // weighing.
    e.RecordedAt = latest->Release.SignedAt;
    return Fail(e);
  }
  if (auto err = CheckRelease(*latest)) return Fail(err);
  return Releasable{std::move(*latest), signer->String()};
}

// Passes replace as true, because the record is already filed and the release goes into a further
// revision of it.
Result<weighing::Record> Service::file(const Context& ctx, const tenant::ID& t, weighing::Record record,
                                       weighing::Release release) const {
  if (auto err = release.Validate()) return Fail(detail::withOrder(err, record.Order));
  record.Release = std::move(release);
  return deps_.Protocols->Append(ctx, t, record, true);
}

Result<weighing::Record> Service::Release(const Context& ctx, const tenant::ID& t,
                                          const ReleaseRequest& request) const {
  if (!deps_.Releases) return Fail(kErrNoReleaseSigner);
  auto ready = releasable(ctx, t, request.Order, request.SignedBy);
  if (!ready) return Fail(ready.error());
  // Reads the clock once; the signed moment is later compared with this value.
  ReleaseFacts facts = ReleaseFactsOf(ready->Signer, deps_.Clock->Now(), ready->Record);
  const std::string& number = request.Order.String();
  const bool drawn = request.Drawing != nullptr;
  if (drawn) {
    // Checked before signing, so an unusable request does not reach the signer.
    if (!request.Account || request.Account->ValidFor(t) || request.Drawing->ValidateCanonical()) {
      return Fail(atOrder(kCodeReleaseUnusable, number));
    }
    facts.Account = copyOf(request.Account);
    facts.Drawing = copyOf(request.Drawing);
  }
  auto signed_release = deps_.Releases->SignProtocol(facts);
  if (!signed_release) return Fail(signed_release.error());
  if (drawn) {
    const weighing::Release& r = *signed_release;
    // A drawn release must return exactly the image, account, name and moment that were asked for,
    // or it is not filed.
    const bool echoes = r.Kind == ReleaseKind::kDrawn && r.Drawing && r.Drawing->Image == request.Drawing->Image &&
                        r.Account && *r.Account == *request.Account && r.SignedBy == facts.SignedBy &&
                        r.SignedAt == facts.SignedAt;
    if (!echoes) return Fail(atOrder(kCodeReleaseUnusable, number));
  }
  return file(ctx, t, std::move(ready->Record), std::move(*signed_release));
}

// The moment is part of the payload, so AttachQES needs the same one again.
Result<std::string> Service::QESPayload(const Context& ctx, const tenant::ID& t, const OrderNumber& number,
                                        std::string_view signedBy, time::Time at) const {
  if (!deps_.Payloads) return Fail(kErrNoReleasePayloads);
  auto ready = releasable(ctx, t, number, signedBy);
  if (!ready) return Fail(ready.error());
  return deps_.Payloads->ProtocolPayload(ReleaseFactsOf(ready->Signer, at, ready->Record));
}

Result<weighing::Record> Service::AttachQES(const Context& ctx, const tenant::ID& t,
                                            const AttachQESRequest& request) const {
  if (!deps_.Payloads) return Fail(kErrNoReleasePayloads);
  auto ready = releasable(ctx, t, request.Order, request.SignedBy);
  if (!ready) return Fail(ready.error());
  // Builds the payload anew from the record as it is now. A record changed since, or another
  // moment, gives other bytes and is refused.
  auto payload = deps_.Payloads->ProtocolPayload(ReleaseFactsOf(ready->Signer, request.SignedAt, ready->Record));
  if (!payload) return Fail(payload.error());
  if (*payload != request.Payload) return Fail(atOrder(kCodeQESPayloadMismatch, request.Order.String()));
  weighing::Release r;
  r.Kind = ReleaseKind::kQESHBA;
  r.Algorithm = std::string(text::TrimSpace(request.Signature.Algorithm));
  r.Value = std::string(text::TrimSpace(request.Signature.Value));
  r.SignedBy = ready->Signer;
  r.SignedAt = request.SignedAt;
  r.Container = request.Signature.Container;
  r.Certificate = copyOf(request.Signature.Certificate);
  return file(ctx, t, std::move(ready->Record), std::move(r));
}

}  // namespace veltrano::weighing
