/*
 * Serves the two HTTP steps of a qualified-signature release. Prepare identifies the approver,
 * opens the route's flow and returns the bytes to sign together with a ticket. The client sends
 * both back to finish, which checks the fields, identifies the approver again, passes the
 * submission to a newly opened flow and lets the released record answer. Nothing is kept here
 * between the two calls: finish works from its body and the route built for that request. A helper
 * that yields false or an empty optional has already written the response, so its caller must
 * return without writing another.
 */
#include "server/internal/httpapi/qes_route.h"

#include <chrono>
#include <cstdint>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

struct qesPrepareRequest {
  // Optional: a missing or blank name skips the comparison with the identified approver in
  // serveQESPrepare.
  std::string certificateName;
  static void JsonFields(json::Fields<qesPrepareRequest>& f) {
    f.Field("certificateName", &qesPrepareRequest::certificateName);
  }
};

struct qesCertificateRequest {
  std::string subject;
  std::string serial;
  std::vector<std::string> chain;
  static void JsonFields(json::Fields<qesCertificateRequest>& f) {
    f.Field("subject", &qesCertificateRequest::subject);
    f.Field("serial", &qesCertificateRequest::serial);
    f.Field("chain", &qesCertificateRequest::chain);
  }
};

struct qesSignatureRequest {
  std::string value;
  std::string algorithm;
  // A missing certificate stays empty, while "certificate":{} gives a present one with empty
  // fields; the difference is carried through to the submission.
  std::optional<qesCertificateRequest> certificate;
  static void JsonFields(json::Fields<qesSignatureRequest>& f) {
    f.Field("value", &qesSignatureRequest::value);
    f.Field("algorithm", &qesSignatureRequest::algorithm);
    f.Field("certificate", &qesSignatureRequest::certificate);
  }
};

struct qesFinishRequest {
  // Kept as text so that a badly formed moment becomes a field problem in readQESSubmission, while
  // a non-string already fails in DecodeJSON.
  std::string signedAt;
  std::string payload;
  std::string ticket;
  qesSignatureRequest signature;
  static void JsonFields(json::Fields<qesFinishRequest>& f) {
    f.Field("signedAt", &qesFinishRequest::signedAt);
    f.Field("payload", &qesFinishRequest::payload);
    f.Field("ticket", &qesFinishRequest::ticket);
    f.Field("signature", &qesFinishRequest::signature);
  }
};

struct qesPreparedView {
  std::string subject;
  std::string signedAt;
  std::string payload;
  std::string ticket;
  std::int64_t expiresInSeconds = 0;
  static void JsonFields(json::Fields<qesPreparedView>& f) {
    f.Field("subject", &qesPreparedView::subject);
    f.Field("signedAt", &qesPreparedView::signedAt);
    f.Field("payload", &qesPreparedView::payload);
    f.Field("ticket", &qesPreparedView::ticket);
    f.Field("expiresInSeconds", &qesPreparedView::expiresInSeconds);
  }
};

// Sent to the client as a hint in the validation error; it is not used for parsing, which also
// takes other RFC 3339 forms such as an offset of +01:00.
constexpr std::string_view kMomentPattern = "YYYY-MM-DDTHH:MM:SS.sssZ";

// The route's flow, or false after answering "internal.error".
std::optional<qesOpened> openFlow(http::ResponseWriter& w, const qesRoute& route, const ReleaseApprover& approver) {
  // An unset open callback is turned into a failed result, so the check below covers it together
  // with a failed open and a result lacking either pointer.
  auto opened = route.open ? route.open(approver) : Result<qesOpened>(Fail(errors::New("httpapi: no qes flow")));
  if (!opened.has_value() || !opened->flow || !opened->released) {
    // error() may be read only when there is no value, so a present but incomplete result needs an
    // error of its own.
    response::Error(
        w, apperr::Internal(opened.has_value() ? errors::New("httpapi: the qes flow is incomplete") : opened.error()));
    return std::nullopt;
  }
  return std::move(*opened);
}

// The route's own mapper replaces the code table altogether. Without one the table runs with no
// fallback, and errors it does not know come back unchanged.
veltrano::Error mapped(const qesRoute& route, const veltrano::Error& err) {
  return route.fault ? route.fault(err) : route.codes.fault(nullptr, err);
}

}  // namespace

veltrano::Error qesCodes::fault(const qesFaultMapper& fallback, const veltrano::Error& err) const {
  const auto* flow = errors::As<qes::Error>(err);
  if (flow == nullptr) return fallback ? fallback(err) : err;
  const std::string_view code = flow->Code;
  if (code == qes::kCodeTicketInvalid) return apperr::Conflict(ticketInvalid).Wrap(err);
  if (code == qes::kCodeIdentityMismatch) return apperr::Forbidden(identityMismatch).Wrap(err);
  if (code == qes::kCodePayloadMismatch) return apperr::Conflict(payloadMismatch).Wrap(err);
  if (code == qes::kCodeFailed) return apperr::New(failed).Wrap(err);
  // Tested before the fallback, so a family's mapper cannot give these three codes an answer of
  // its own.
  if (code == qes::kCodeSignerRequired || code == qes::kCodeSubjectInvalid || code == qes::kCodeInternal) {
    return apperr::Internal(err);
  }
  return fallback ? fallback(err) : err;
}

// The strings fill qesCodes in member order. All four have the same type, so a swapped pair would
// still compile and answer with the wrong code.
qesCodes protocolQESCodes() {
  return {"weighing.qes_ticket_invalid", "weighing.qes_identity_mismatch", "weighing.qes_payload_mismatch",
          "weighing.qes_failed"};
}
qesCodes productTypeQESCodes() {
  return {"producttype.qes_ticket_invalid", "producttype.qes_identity_mismatch", "producttype.qes_payload_mismatch",
          "producttype.qes_failed"};
}
qesCodes batchQESCodes() {
  return {"batch.qes_ticket_invalid", "batch.qes_identity_mismatch", "batch.qes_payload_mismatch", "batch.qes_failed"};
}

std::pair<ReleaseApprover, bool> qesSigner(http::ResponseWriter& w, const http::Request& r,
                                           ReleaseIdentifier* identifier, const auth::Session& session) {
  if (identifier == nullptr) {
    refuseUnavailable(w);
    return {{}, false};
  }
  // A missing session key is passed on as an empty string, which leaves the decision about it to
  // Identify.
  auto approver = identifier->Identify(r.Context(), session, SessionKeyFrom(r.Context()).value_or(""));
  if (!approver.has_value()) {
    response::Error(w, approver.error());
    return {{}, false};
  }
  return {std::move(*approver), true};
}

Result<qesSubmissionFields> readQESSubmission(std::string_view signed_at, std::string_view payload,
                                              std::string_view ticket) {
  auto problems = apperr::NewValidation();
  qesSubmissionFields out;
  // Blanks around the text are dropped and the offset is resolved: " 2025-03-07T15:05:09.12+01:00
  // " and "2025-03-07T14:05:09.120Z" give the same moment.
  if (auto moment = time::ParseRFC3339(text::TrimSpace(signed_at)); moment.has_value()) {
    out.moment = moment->UTC();
  } else {
    problems.AddWithParams(apperr::MustField("signedAt"), "validation.malformed",
                           apperr::MustParams({{"pattern", kMomentPattern}}));
  }
  // Text that decodes to no bytes counts as malformed too, so an empty payload does not reach the
  // flow.
  if (auto bytes = codec::Base64Decode(payload); bytes.has_value() && !bytes->empty()) {
    out.payload = std::move(*bytes);
  } else {
    problems.Add(apperr::MustField("payload"), "validation.malformed");
  }
  // Trimming serves only this blank test. The ticket is not part of the result; serveQESFinish
  // passes on the body's own text, blanks included.
  if (text::TrimSpace(ticket).empty()) problems.Add(apperr::MustField("ticket"), "validation.required");
  if (problems.Len() > 0) return Fail(problems.Err());
  return out;
}

qesAgentResult agentResultOf(std::string_view value, std::string_view algorithm,
                             const std::optional<signatures::Certificate>& certificate) {
  qesAgentResult out{std::string(text::TrimSpace(value)), std::string(text::TrimSpace(algorithm)), std::nullopt};
  if (certificate) {
    out.certificate = signatures::Certificate{std::string(text::TrimSpace(certificate->Subject)),
                                              std::string(text::TrimSpace(certificate->Serial)), certificate->Chain};
  }
  return out;
}

void serveQESPrepare(http::ResponseWriter& w, http::Request& r, const qesRoute& route) {
  // Runs before the body is read, so a rehearsal gets its refusal even for unreadable JSON.
  // serveQESFinish decodes first.
  if (route.refusesRehearsal(w, r)) return;
  qesPrepareRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto [approver, ok] = route.signer(w, r);
  if (!ok) return;
  const std::string_view named = text::TrimSpace(body.certificateName);
  // SameSigner is looser than equality: "Prof. Dr. med. Anna Beispiel" passes for "Dr. Anna
  // Beispiel". A mismatch is refused before the flow is opened, so no ticket is issued.
  if (!named.empty() && !qes::SameSigner(named, approver.Name)) {
    return response::Error(w, apperr::Forbidden(route.codes.identityMismatch));
  }
  auto opened = openFlow(w, route, approver);
  if (!opened) return;
  auto prepared = opened->flow->Prepare(r.Context(), route.subject, approver.Name);
  if (!prepared.has_value()) return response::Error(w, mapped(route, prepared.error()));
  // The reported lifetime is read from the route's handshake, not from the flow, so a route should
  // set the handshake its flow was built with. The cast below drops fractions of a second.
  const auto ttl = route.handshake ? route.handshake->TTL() : qes::kTicketTTL;
  response::JSON(
      w, 200,
      qesPreparedView{prepared->Subject, qes::FormatMoment(prepared->SignedAt), codec::Base64Encode(prepared->Payload),
                      prepared->Ticket, std::chrono::duration_cast<std::chrono::seconds>(ttl).count()});
}

void serveQESFinish(http::ResponseWriter& w, http::Request& r, const qesRoute& route) {
  qesFinishRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  if (route.refusesRehearsal(w, r)) return;
  // Fields are checked before the signer runs, so a malformed submission identifies nobody.
  auto fields = readQESSubmission(body.signedAt, body.payload, body.ticket);
  if (!fields.has_value()) return response::Error(w, fields.error());
  auto [approver, ok] = route.signer(w, r);
  if (!ok) return;
  auto opened = openFlow(w, route, approver);
  if (!opened) return;
  std::optional<signatures::Certificate> certificate;
  if (const auto& c = body.signature.certificate)
    certificate = signatures::Certificate{c->subject, c->serial, c->chain};
  qesAgentResult agent = agentResultOf(body.signature.value, body.signature.algorithm, certificate);
  qes::Submission sub;
  sub.Identifier = route.subject;
  // Both names come from the approver identified for this request, not from the body. If someone
  // else prepared the release, the ticket no longer fits.
  sub.SignedBy = approver.Name;
  sub.AccountName = approver.Name;
  sub.SignedAt = fields->moment;
  sub.Payload = std::move(fields->payload);
  sub.Ticket = body.ticket;
  sub.Value = std::move(agent.value);
  sub.Algorithm = std::move(agent.algorithm);
  sub.Certificate = std::move(agent.certificate);
  auto finished = opened->flow->Finish(r.Context(), sub);
  if (!finished.has_value()) return response::Error(w, mapped(route, finished.error()));
  // Reached only once Finish has succeeded; the record writes the sole success response.
  opened->released->answerReleased(w);
}

}  // namespace veltrano::httpapi
