// The orders area of the API: its route table over one copied OrdersDeps, the helpers every order
// handler shares.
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
#include "server/internal/httpapi/releaseproof.h"

namespace veltrano::httpapi {

// The first value of a query parameter, trimmed; empty when absent.
std::string orderQueryValue(const http::Request& r, std::string_view name);

// One integer query parameter: its first value, trimmed; empty gives def. A value that is not a
// decimal integer is answered with "request.invalid_parameter" naming the parameter, and gives false.
std::pair<int, bool> orderQueryInt(http::ResponseWriter& w, const http::Request& r, std::string_view name, int def);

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
