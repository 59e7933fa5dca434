// The orders area of the API: its route table over one copied OrdersDeps, the helpers every order
// handler shares, and the release authority that guards the pharmacist's approvals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/http.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// The first value of a query parameter, trimmed; empty when absent.
std::string orderQueryValue(const http::Request& r, std::string_view name);

// One integer query parameter: its first value, trimmed; empty gives def. A value that is not a
// decimal integer is answered with "request.invalid_parameter" naming the parameter, and gives false.
std::pair<int, bool> orderQueryInt(http::ResponseWriter& w, const http::Request& r, std::string_view name, int def);

// How a pharmacist proves a release, as the request gave it.
struct releaseProof {
  std::uint8_t method = 0;
  // Only for the drawn method: the checked image.
  std::optional<signatures::Drawing> drawing;
};

// Checks the method, password and image of a release request; problems are added to problems.
releaseProof readReleaseProof(std::optional<std::string_view> method, std::string_view password,
                              std::optional<std::string_view> signature_image, bool qes_allowed,
                              apperr::ValidationError& problems);

// The release authority: passwords through Reauth under the throttle, drawn signatures through Identify.
struct releaseAuthority {
  std::shared_ptr<ReleaseAuthenticator> Reauth;
  std::shared_ptr<auth::Throttle> Approvals;
  std::shared_ptr<ReleaseIdentifier> Identify;

  bool available() const { return Identify || (Reauth && Approvals); }
  // The approver the proof stands for; every refusal is answered when the flag is false.
  std::pair<ReleaseApprover, bool> authenticate(http::ResponseWriter& w, const http::Request& r,
                                                const auth::Session& session, std::string_view password,
                                                const releaseProof& proof) const;
};
releaseAuthority releaseAuthorityOf(const OrdersDeps& deps);

// The documents of the document routes that carry their kind.
enum class orderDocumentKind : std::uint8_t { kInvoice = 1, kOrderConfirmation = 2 };
struct orderDocumentRoute {
  orderDocumentKind kind;
  // The start of the file name: "rechnung-" or "bestellbestaetigung-".
  std::string prefix;
};

void handleOrderDetails(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderLookup(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderIntakeApproval(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderMailPreparation(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

}  // namespace veltrano::httpapi
