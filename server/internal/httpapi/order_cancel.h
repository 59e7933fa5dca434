// Cancellation of a selection of orders: each under its own hold, paced, within the request's budget,
// one row per order.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/httpapi/customer_mail.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct cancelEntry {
  std::string orderNumber;
  std::string shopId;
  static void JsonFields(json::Fields<cancelEntry>& f);
};

struct bulkCancelRequest {
  std::vector<cancelEntry> entries;
  mailRequest mail;
  static void JsonFields(json::Fields<bulkCancelRequest>& f);
};

struct cancelRow {
  std::string orderNumber;
  bool cancelled = false;
  bool queued = false;
  std::string jobId;
  json::RawMessage error;
  static void JsonFields(json::Fields<cancelRow>& f);
};

struct bulkCancelAnswer {
  std::vector<cancelRow> results;
  int cancelled = 0;
  static void JsonFields(json::Fields<bulkCancelAnswer>& f);
};

// Waits for span; the context's error when it ends first.
[[nodiscard]] Error cancelPause(const Context& ctx, time::Duration span);

// The configured cancel dependencies with the pause and the hold of this request; reserve is the
// request's answer-reserve context, on which the pauses run and by which the hold refuses a further
// cancellation ("internal.timeout") when too little time is left.
orders::CancelDeps cancelDepsFor(const OrdersDeps& deps, const http::Request& r, const tenant::ID& tenant,
                                 const Context& reserve);

bulkCancelAnswer cancelAnswerOf(const std::vector<orders::CancelOutcome>& outcomes, int cancelled);

void handleOrderCancel(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

}  // namespace veltrano::httpapi
