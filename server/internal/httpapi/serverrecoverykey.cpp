/*
 * Answers the state, the reveal and the confirmation of the recovery key. The routes exist only
 * when the surface has a recovery key, which is why the handlers use it without a check. Each
 * handler first asks for the administrator session; the reveal also takes a reservation and
 * verifies the password again before it fetches the key.
 */
#include "server/internal/httpapi/serverrecoverykey.h"

#include <utility>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/secret.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/servermanagement.h"

namespace veltrano::httpapi {
namespace {

struct revealRequest {
  std::string password;
  static void JsonFields(json::Fields<revealRequest>& f) { f.Field("password", &revealRequest::password); }
};

// The key leaves memory with the answer: the encoded copy and the record's are wiped once written.
void answerReveal(http::ResponseWriter& w, RecoveryKeyReveal& reveal) {
  secret::WipeOnExit wipe_key(reveal.RecoveryKey);
  auto text = httpresponse::EncodeJSON(reveal);
  if (!text) {
    httpresponse::LogInternal(w, "internal.error", text.error());
    response::Error(w, apperr::Internal(text.error()));
    return;
  }
  // The encoded answer contains the key too, so it needs a guard of its own.
  secret::WipeOnExit wipe_text(*text);
  // Set before the body is written, and tells caches not to keep the key.
  w.Header().Set("Cache-Control", "no-store");
  response::JSONText(w, 200, *text);
}

}  // namespace

void serverManagementHTTP::registerRecoveryKey(http::ServeMux& mux) const {
  if (!recoveryKey) return;
  // The routes share a copy of the surface, so they do not depend on the lifetime of the original;
  // later changes to it do not reach them.
  auto self = std::make_shared<const serverManagementHTTP>(*this);
  auto bind = [&](serverManagementMethod fn) { return bindServerManagement(self, fn); };
  mux.HandleFunc("GET /api/v1/server-management/recovery-key", bind(&serverManagementHTTP::recoveryKeyStatus));
  mux.HandleFunc("POST /api/v1/server-management/recovery-key/reveal", bind(&serverManagementHTTP::recoveryKeyReveal));
  mux.HandleFunc("POST /api/v1/server-management/recovery-key/confirm",
                 bind(&serverManagementHTTP::recoveryKeyConfirm));
}

void serverManagementHTTP::recoveryKeyStatus(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, true)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  auto status = recoveryKey->Status(r.Context());
  if (!status) {
    response::Error(w, status.error());
    return;
  }
  response::JSON(w, 200, *status);
}

void serverManagementHTTP::recoveryKeyReveal(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  // Taken before the password is read, so a request that gets no reservation never reaches the
  // password check.
  auto reservation = reserve(w);
  if (!reservation) return;
  releaseUnlessSettled release(*reservation);
  noteServerAdministrator(w);
  revealRequest req;
  secret::WipeOnExit wipe_password(req.password);
  if (!response::DecodeJSON(w, r, req)) return;
  if (Error err = service->Authenticate(r.Context(), "admin", req.password)) {
    // Settles the reservation with the failed check before the answer is written.
    settleCredentialFailure(*reservation, err);
    response::Error(w, err);
    return;
  }
  // Settled as soon as the password is right, so an error from Reveal below is not treated as a
  // failed credential.
  reservation->Succeed();
  auto reveal = recoveryKey->Reveal(r.Context());
  if (!reveal) {
    response::Error(w, reveal.error());
    return;
  }
  answerReveal(w, *reveal);
}

void serverManagementHTTP::recoveryKeyConfirm(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  // No member is used, but a body that does not decode is refused before Confirm can change the
  // record.
  emptyRequest req;
  if (!response::DecodeJSON(w, r, req)) return;
  auto status = recoveryKey->Confirm(r.Context());
  if (!status) {
    response::Error(w, status.error());
    return;
  }
  response::JSON(w, 200, *status);
}

}  // namespace veltrano::httpapi
