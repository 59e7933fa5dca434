// How a pharmacist proves a release: the proof a release request carries (method, password, drawn
// signature), the two account checks the composition root supplies, and the release authority that
// turns a proof into the releasing pharmacist. Shared by every release route.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/domain/signatures/signatures.h"

namespace veltrano::httpapi {

// The pharmacist who releases: the name written as "signed by", and the account behind it.
struct ReleaseApprover {
  std::string Name;
  batchproduction::Account Account;
};

class ReleaseAuthenticator {
 public:
  virtual ~ReleaseAuthenticator() = default;
  // Re-authenticates the session's user with password. A wrong password or an unusable account is a
  // coded error below 500; a failing check is 500 or above, or has no code. May carry
  // "retryAfterSeconds".
  virtual Result<ReleaseApprover> Confirm(const Context& ctx, const auth::Session& session,
                                          std::string_view password) = 0;
};

class ReleaseIdentifier {
 public:
  virtual ~ReleaseIdentifier() = default;
  // The pharmacist behind the session, without a password; session_key is the request's session token.
  virtual Result<ReleaseApprover> Identify(const Context& ctx, const auth::Session& session,
                                           std::string_view session_key) = 0;
};

// A checked release proof, as the release authority takes it.
struct releaseProof {
  std::string Password;  // as received
  std::uint8_t Method = 0;
  // Only for the drawn method: the drawing in its canonical form.
  std::optional<signatures::Drawing> Drawing;
};

// Checks "method", "password" and "signatureImage"; problems are added to validation and answered by
// the route with its other field errors. An unknown method, or "qes" where qes_allowed is false, adds
// only the method problem and gives method 0.
releaseProof readReleaseProof(std::optional<std::string_view> method, std::string_view password,
                              std::optional<std::string_view> signature_image, bool qes_allowed,
                              apperr::ValidationError& validation);

// The throttled password re-confirmation; on false the refusal has been answered.
std::pair<ReleaseApprover, bool> confirmPharmacist(http::ResponseWriter& w, const http::Request& r,
                                                   std::string_view password, ReleaseAuthenticator& authenticator,
                                                   auth::Throttle& throttle, const auth::Session& session);

// Who may release: passwords through Reauth under the Approvals throttle, drawn signatures through
// Identify.
struct releaseAuthority {
  std::shared_ptr<ReleaseAuthenticator> Reauth;
  std::shared_ptr<auth::Throttle> Approvals;
  std::shared_ptr<ReleaseIdentifier> Identify;

  bool available() const { return Identify || (Reauth && Approvals); }
  // The approver the proof stands for; on false the refusal has been answered.
  std::pair<ReleaseApprover, bool> authenticate(http::ResponseWriter& w, const http::Request& r,
                                                const auth::Session& session, const releaseProof& proof) const;
};

// ---- Collective releases ----

// One field error on the list field for a refusal of the approvals queue's identifier check; only the
// first bad entry is reported.
void addApprovalFault(apperr::ValidationError& validation, std::string_view field, const veltrano::Error& err);

// The problem object {"code", "params", "number"} of a failed entry, cause mapped by fault (an entry that
// unwound is "approval.failed"), and the failure logged; empty for an entry that succeeded.
json::RawMessage collectiveEntryFailure(http::ResponseWriter& w, const http::Request& r,
                                        const std::function<veltrano::Error(const veltrano::Error&)>& fault,
                                        std::string_view identifier, bool ok, const veltrano::Error& cause);

struct OrdersDeps;
struct WeighingDeps;
struct BatchProductionDeps;
// A new record of the area's Reauth, Approvals and Identify.
releaseAuthority releaseAuthorityOf(const OrdersDeps& deps);
releaseAuthority releaseAuthorityOf(const WeighingDeps& deps);
releaseAuthority releaseAuthorityOf(const BatchProductionDeps& deps);

}  // namespace veltrano::httpapi
