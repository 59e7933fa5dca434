/*
 * Turns the proof in a release request into the pharmacist who releases, or into a refusal already
 * written to the response. A route first has readReleaseProof collect the field errors, answers
 * those, and then passes the proof to authenticate, which takes a drawn signature to the session's
 * identifier and anything else to the throttled password check. In the returned pairs, false means
 * that the caller must return without writing. The rest turns the errors of collective releases
 * into field errors or into one JSON problem per entry.
 */
#include "server/internal/httpapi/releaseproof.h"

#include "agentkit/httpresponse/httpresponse.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// The header has to be set before the error is written, since headers can no longer be added once
// the body has begun.
void refuse(http::ResponseWriter& w, const veltrano::Error& err, bool retry_after) {
  if (retry_after) writeRetryAfter(w, err);
  response::Error(w, err);
}

// A drawing is only as good as the session it comes from: the identified account must be the
// session's own, valid in the session's pharmacy, and carry a name.
std::pair<ReleaseApprover, bool> identifyDrawer(http::ResponseWriter& w, const http::Request& r,
                                                ReleaseIdentifier& identifier, const auth::Session& session) {
  // A request without a session key passes an empty one on; what that means is left to the
  // identifier.
  auto approver = identifier.Identify(r.Context(), session, SessionKeyFrom(r.Context()).value_or(""));
  if (!approver.has_value()) {
    refuse(w, approver.error(), false);
    return {{}, false};
  }
  // ValidFor gives back a fault, so a true value means that the account does not fit. The id is
  // compared exactly: "user-1 " is not "user-1". All three conditions share one 403, which does
  // not tell which of them failed.
  if (approver->Account.ID != session.Subject || approver->Account.ValidFor(session.Tenant) ||
      text::TrimSpace(approver->Name).empty()) {
    refuse(w, apperr::Forbidden("authz.forbidden"), false);
    return {{}, false};
  }
  return {std::move(*approver), true};
}

}  // namespace

releaseProof readReleaseProof(std::optional<std::string_view> method, std::string_view password,
                              std::optional<std::string_view> signature_image, bool qes_allowed,
                              apperr::ValidationError& validation) {
  releaseProof proof;
  // Copied before any check, so the proof holds the password as received even when the method is
  // refused.
  proof.Password = std::string(password);
  auto parsed = approvals::ParseMethod(method);
  // The method decides what the other two fields must hold, so without a usable one they are not
  // judged. The has_value test has to come first, as *parsed is read after it.
  if (!parsed.has_value() || (*parsed == approvals::kMethodQES && !qes_allowed)) {
    validation.Add(apperr::MustField("method"), "validation.malformed");
    return proof;
  }
  proof.Method = *parsed;
  const std::string_view image = signature_image.value_or("");
  if (proof.Method == approvals::kMethodDrawn) {
    // Not trimmed, unlike below: a drawn proof must come without a password, and a single blank
    // already counts as one. The drawing is still parsed, so both fields can be reported together.
    if (!password.empty()) validation.Add(apperr::MustField("password"), "validation.malformed");
    if (image.empty()) {
      validation.Add(apperr::MustField("signatureImage"), "validation.required");
    } else if (auto drawing = signatures::ParseDrawing(image); drawing.has_value()) {
      proof.Drawing = std::move(*drawing);
    } else {
      validation.Add(apperr::MustField("signatureImage"), "validation.malformed");
    }
    return proof;
  }
  // Trimming serves only this test; " geheim " passes and is kept with its blanks.
  if (text::TrimSpace(password).empty()) validation.Add(apperr::MustField("password"), "validation.required");
  if (!image.empty()) validation.Add(apperr::MustField("signatureImage"), "validation.malformed");
  return proof;
}

// The attempt is reserved before the password is checked, so an address that has used up its
// attempts is refused without calling Confirm, even for the right password.
std::pair<ReleaseApprover, bool> confirmPharmacist(http::ResponseWriter& w, const http::Request& r,
                                                   std::string_view password, ReleaseAuthenticator& authenticator,
                                                   auth::Throttle& throttle, const auth::Session& session) {
  auto reservation = reservePassword(&throttle, r);
  if (!reservation.has_value()) {
    refuse(w, reservation.error(), true);
    return {{}, false};
  }
  // Released on every way out that did not settle it, an exception from Confirm included.
  releaseUnlessSettled guard(*reservation);
  auto approver = authenticator.Confirm(r.Context(), session, password);
  if (!approver.has_value()) {
    // The error goes along because not each failure is a wrong password: a failing account check
    // of 500 must not use up an attempt.
    settleFailure(*reservation, approver.error());
    refuse(w, approver.error(), true);
    return {{}, false};
  }
  // Settles the reservation before guard is destroyed, which then has nothing left to release.
  reservation->Succeed();
  return {std::move(*approver), true};
}

// Each branch tests only the members it uses. available() is satisfied by either way alone, so a
// route that passed it can still get "unavailable" here for the other.
std::pair<ReleaseApprover, bool> releaseAuthority::authenticate(http::ResponseWriter& w, const http::Request& r,
                                                                const auth::Session& session,
                                                                const releaseProof& proof) const {
  if (proof.Method == approvals::kMethodDrawn) {
    if (!Identify) {
      refuseUnavailable(w);
      return {{}, false};
    }
    return identifyDrawer(w, r, *Identify, session);
  }
  if (!Reauth || !Approvals) {
    refuseUnavailable(w);
    return {{}, false};
  }
  // Reached for any method but drawn, method 0 included, so field errors must have been answered
  // before.
  return confirmPharmacist(w, r, proof.Password, *Reauth, *Approvals, session);
}

void addApprovalFault(apperr::ValidationError& validation, std::string_view field, const veltrano::Error& err) {
  const apperr::Field f = apperr::MustField(field);
  // An error that is no approvals::Error leaves the code empty and ends up as "malformed".
  const auto* refusal = errors::As<approvals::Error>(err);
  const std::string_view code = refusal != nullptr ? std::string_view(refusal->Code) : std::string_view();
  if (code == approvals::kCodeBatchSizeInvalid) {
    validation.AddWithParams(f, "validation.out_of_range",
                             apperr::MustParams({{"min", 1}, {"max", approvals::kMaxIdentifiers}}));
  } else if (code == approvals::kCodeDuplicateIdentifier) {
    validation.Add(f, "validation.not_unique");
  } else if (code == approvals::kCodeInputTooLong) {
    validation.AddWithParams(f, "validation.too_long",
                             apperr::MustParams({{"limit", approvals::kMaxIdentifierLength}}));
  } else {
    validation.Add(f, "validation.malformed");
  }
}

json::RawMessage collectiveEntryFailure(http::ResponseWriter& w, const http::Request& r,
                                        const std::function<veltrano::Error(const veltrano::Error&)>& fault,
                                        std::string_view identifier, bool ok, const veltrano::Error& cause) {
  if (ok) return {};
  // A failed entry may come without a cause, but the mapping and the log below both need an error
  // to work on.
  static const veltrano::Error kNoCause = errors::New("approvals: the entry failed without a cause");
  veltrano::Error failure = cause ? cause : kNoCause;
  const auto* unwound = errors::As<approvals::PanicError>(failure);
  // An entry that unwound is a failure of its own kind, not one of the area's refusals.
  const veltrano::Error mapped = unwound != nullptr
                                     ? veltrano::Error(apperr::New(std::string(approvals::kCodeFailed)).Wrap(failure))
                                     : fault(failure);
  const response::Problem problem = response::Describe(mapped);
  // An unwound entry stays at Error whatever its status. Otherwise a cancelled request is Info and
  // a refusal below 500 is Warn. Cancellation is looked for in the original failure, not in the
  // mapped error.
  log::Level level = log::Level::Error;
  if (unwound == nullptr) {
    if (errors::Is(failure, kCanceled)) {
      level = log::Level::Info;
    } else if (response::Status(mapped) < 500) {
      level = log::Level::Warn;
    }
  }
  // The log gets the original failure, the client only the problem. The request id links the two.
  std::vector<log::Attr> attrs = {log::String("requestId", httpresponse::EnsureRequestID(w)),
                                  log::String("identifier", std::string(identifier)), log::String("code", problem.Code),
                                  log::Err(failure)};
  if (unwound != nullptr) attrs.push_back(log::String("stack", unwound->Stack));
  log::Default().LogAttrs(r.Context(), level, "collective release: entry failed", std::move(attrs));
  auto text = response::MarshalProblem(problem);
  // A fixed text that needs no marshalling, so a failed entry still yields a problem object and
  // cannot pass for a success, which is empty.
  if (!text.has_value()) return json::RawMessage(R"({"code":"internal.error"})");
  return json::RawMessage(std::move(*text));
}

// The braces fill releaseAuthority by position, so the order must stay that of its members:
// Reauth, Approvals, Identify.
releaseAuthority releaseAuthorityOf(const OrdersDeps& deps) { return {deps.Reauth, deps.Approvals, deps.Identify}; }
releaseAuthority releaseAuthorityOf(const WeighingDeps& deps) { return {deps.Reauth, deps.Approvals, deps.Identify}; }
releaseAuthority releaseAuthorityOf(const BatchProductionDeps& deps) {
  return {deps.Reauth, deps.Approvals, deps.Identify};
}

}  // namespace veltrano::httpapi
