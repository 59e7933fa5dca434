// Helpers of the release tests: a pharmacist's session carried into a request, and a counting
// identifier and authenticator.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

inline auth::Session releaseSession(std::string subject = "user-1", std::string_view pharmacy = "apotheke") {
  auth::Session s;
  s.Subject = std::move(subject);
  s.Scope = authz::Scope::Tenant;
  s.Tenant = tenant::MustParse(pharmacy);
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

inline ReleaseApprover approverOf(const auth::Session& s, std::string name = "Dr. Anna Beispiel") {
  return ReleaseApprover{std::move(name),
                         {s.Subject, "anna", batchproduction::AccountRole::kPharmacist,
                          batchproduction::AccountSource::kPlatform, s.Tenant.String()}};
}

// Serves one request on mux with the session (none when empty) carried under the key "session-key".
inline http::ResponseRecorder serveReleaseRequest(http::Handler& mux, std::string_view method, std::string_view target,
                                                  std::string body, std::optional<auth::Session> session,
                                                  std::string remote = "127.0.0.1:40000") {
  auto r = http::NewRequest(method, target, std::move(body));
  r.RemoteAddr = std::move(remote);
  if (method == "POST") r.Header.Set("Content-Type", "application/json");
  Context ctx = r.Context();
  if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "session-key"});
  return http::ServeInProcess(mux, r.WithContext(ctx)).value();
}

// The answer of a qualified-signature prepare step.
struct preparedView {
  std::string subject, signedAt, payload, ticket;
  std::int64_t expiresInSeconds = 0;
  static void JsonFields(json::Fields<preparedView>& f) {
    f.Field("subject", &preparedView::subject);
    f.Field("signedAt", &preparedView::signedAt);
    f.Field("payload", &preparedView::payload);
    f.Field("ticket", &preparedView::ticket);
    f.Field("expiresInSeconds", &preparedView::expiresInSeconds);
  }
};

// Answers with approver(session) unless changed or failing; records the keys it was given.
class recordingIdentifier final : public ReleaseIdentifier {
 public:
  Result<ReleaseApprover> Identify(const Context&, const auth::Session& s, std::string_view key) override {
    keys.emplace_back(key);
    if (err) return Fail(err);
    ReleaseApprover a = approverOf(s, name);
    if (change) change(a);
    return a;
  }
  std::vector<std::string> keys;
  std::string name = "Dr. Anna Beispiel";
  std::function<void(ReleaseApprover&)> change;
  veltrano::Error err;
};

}  // namespace veltrano::httpapi
