#include "server/internal/httpapi/releaseproof.h"

#include "base/text.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

void refuse(http::ResponseWriter& w, const veltrano::Error& err, bool retry_after) {
  if (retry_after) writeRetryAfter(w, err);
  response::Error(w, err);
}

// A drawing is only as good as the session it comes from: the identified account must be the
// session's own, valid in the session's pharmacy, and carry a name.
std::pair<ReleaseApprover, bool> identifyDrawer(http::ResponseWriter& w, const http::Request& r,
                                                ReleaseIdentifier& identifier, const auth::Session& session) {
  auto approver = identifier.Identify(r.Context(), session, SessionKeyFrom(r.Context()).value_or(""));
  if (!approver.has_value()) {
    refuse(w, approver.error(), false);
    return {{}, false};
  }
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
  proof.Password = std::string(password);
  auto parsed = approvals::ParseMethod(method);
  if (!parsed.has_value() || (*parsed == approvals::kMethodQES && !qes_allowed)) {
    validation.Add(apperr::MustField("method"), "validation.malformed");
    return proof;
  }
  proof.Method = *parsed;
  const std::string_view image = signature_image.value_or("");
  if (proof.Method == approvals::kMethodDrawn) {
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
  if (text::TrimSpace(password).empty()) validation.Add(apperr::MustField("password"), "validation.required");
  if (!image.empty()) validation.Add(apperr::MustField("signatureImage"), "validation.malformed");
  return proof;
}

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
    settleFailure(*reservation, approver.error());
    refuse(w, approver.error(), true);
    return {{}, false};
  }
  reservation->Succeed();
  return {std::move(*approver), true};
}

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
  return confirmPharmacist(w, r, proof.Password, *Reauth, *Approvals, session);
}

releaseAuthority releaseAuthorityOf(const OrdersDeps& deps) { return {deps.Reauth, deps.Approvals, deps.Identify}; }
releaseAuthority releaseAuthorityOf(const WeighingDeps& deps) { return {deps.Reauth, deps.Approvals, deps.Identify}; }
releaseAuthority releaseAuthorityOf(const BatchProductionDeps& deps) {
  return {deps.Reauth, deps.Approvals, deps.Identify};
}

}  // namespace veltrano::httpapi
