// The two steps every qualified-signature release shares: prepare hands out the bytes to sign with a
// short-lived ticket, finish checks bytes, ticket and signer through the flow and commits the release.
// Each record family supplies a route record per request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "server/internal/auth/auth.h"
#include "server/internal/domain/qes/qes.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/httpapi/releaseproof.h"

namespace veltrano::httpapi {

using qesFaultMapper = std::function<veltrano::Error(const veltrano::Error&)>;

// One family's four answers to the flow's refusals.
struct qesCodes {
  std::string ticketInvalid;     // 409
  std::string identityMismatch;  // 403
  std::string payloadMismatch;   // 409
  std::string failed;            // 502

  // A flow error found anywhere in err's chain by its code; everything else through fallback. The flow
  // error stays the cause; no parameters are added.
  veltrano::Error fault(const qesFaultMapper& fallback, const veltrano::Error& err) const;
};

qesCodes protocolQESCodes();
qesCodes productTypeQESCodes();
qesCodes batchQESCodes();

// The family's adapter: the flow's records for one request, and the success answer after the commit.
class qesReleased : public qes::Records {
 public:
  virtual void answerReleased(http::ResponseWriter& w) = 0;
};

struct qesOpened {
  std::shared_ptr<const qes::Flow> flow;
  std::shared_ptr<qesReleased> released;
};

struct qesRoute {
  std::string subject;  // the record's identifier within the family
  qesCodes codes;
  qesFaultMapper fault;
  std::shared_ptr<const qes::Handshake> handshake;
  // True when it has refused the request and answered it.
  std::function<bool(http::ResponseWriter&, const http::Request&)> rehearsal;
  // The approver and true, or false after it has answered.
  std::function<std::pair<ReleaseApprover, bool>(http::ResponseWriter&, const http::Request&)> signer;
  std::function<Result<qesOpened>(const ReleaseApprover&)> open;

  bool refusesRehearsal(http::ResponseWriter& w, const http::Request& r) const {
    return rehearsal ? rehearsal(w, r) : false;
  }
};

void serveQESPrepare(http::ResponseWriter& w, http::Request& r, const qesRoute& route);
void serveQESFinish(http::ResponseWriter& w, http::Request& r, const qesRoute& route);

// The pharmacist behind the request's session, used as identified; an error is answered unchanged.
std::pair<ReleaseApprover, bool> qesSigner(http::ResponseWriter& w, const http::Request& r,
                                           ReleaseIdentifier* identifier, const auth::Session& session);

struct qesSubmissionFields {
  time::Time moment;
  std::string payload;
};
// The field checks of a finish body; the error is one "validation.failed" with every problem.
Result<qesSubmissionFields> readQESSubmission(std::string_view signed_at, std::string_view payload,
                                              std::string_view ticket);

struct qesAgentResult {
  std::string value;
  std::string algorithm;
  std::optional<signatures::Certificate> certificate;
};
// The card's answer as the flow takes it: value and algorithm trimmed; subject and serial trimmed, the
// chain copied unchanged.
qesAgentResult agentResultOf(std::string_view value, std::string_view algorithm,
                             const std::optional<signatures::Certificate>& certificate);

}  // namespace veltrano::httpapi
